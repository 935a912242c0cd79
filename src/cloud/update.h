// Update check: newer signature databases and newer builds of the agent.
#pragma once

// 1 when a new executable has been put in place (the caller restarts), else 0.
int cloud_check_updates();
// Path of the executable that the last successful engine update replaced,
// or "" when none was replaced in this process.
const char* update_installed_path();
