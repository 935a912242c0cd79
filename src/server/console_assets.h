// The console's one stylesheet and one small script, each served under a
// name that carries a hash of its content so that browsers may keep it.
#pragma once

#include <string>

// "/static/console.<hash>.css" and ".js".
const std::string& console_css_path();
const std::string& console_js_path();

// Their text.
const char* console_css();
const char* console_js();
