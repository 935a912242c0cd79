// HTTP transport over libcurl's easy interface.
#pragma once

#include <optional>
#include <string>

// POSTs `body` as JSON. The reply body on a completed transfer, whatever the
// status (stored through `status`); nullopt when the transfer failed.
std::optional<std::string> http_post(const char* url, const char* body, long* status);
// GETs `url` into `path`. 0 when the file holds a complete 2xx reply, else -1
// and no file is left at `path`.
int http_download(const char* url, const char* path);
