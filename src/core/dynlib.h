// A function of a library loaded at run time (dlopen(3)), looked up by name.
#pragma once

#include <dlfcn.h>

// `out` set to the function `name` of `lib`; false when the library has none.
template <typename F>
bool dynlib_bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}
