// JSON text handling: an escaper and a key scanner, deliberately not a parser.
#pragma once

#include <cstddef>
#include <cstdint>

void json_escape(const char* src, char* dst, std::size_t size);
int json_get_str(const char* text, const char* key, char* dst, std::size_t size);
int json_get_bool(const char* text, const char* key);
std::int64_t json_get_long(const char* text, const char* key);
