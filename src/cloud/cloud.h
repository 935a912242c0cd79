// The exchanges with the management server.
#pragma once

#include <cstddef>

extern int g_policyRealtime;   // 1 at start; set by accepted heartbeats
extern int g_policyScanHours;  // 6 at start; set by accepted heartbeats

// Effective server base URL (stored or built-in), trailing '/' removed.
void server_url(char* dst, std::size_t size);
void get_hostname(char* buf, std::size_t size);
int cloud_register();        // 0 enrolled, -1 no reply, -2 rejected
int cloud_heartbeat();       // 0 accepted, -1 no reply, else cloud_register()
void cloud_report_detection(const char* threat, const char* path);
