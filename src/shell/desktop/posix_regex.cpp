// Oniguruma's library also exports regcomp, regexec and regfree of its own
// POSIX layer. Linked into the desktop app, it would take those calls from
// every other library in the process (Mesa's driver configuration reader
// uses them while GTK opens the display), and a regex compiled by one
// implementation could be run by the other. The executable's definitions
// win symbol lookup, so these send every caller to the C library's own.

#include <dlfcn.h>
#include <regex.h>

#include <cstdlib>

namespace {

void* libc_symbol(const char* name, const char* version) {
  static void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  void* symbol = libc != nullptr ? dlvsym(libc, name, version) : nullptr;
  if (symbol == nullptr) std::abort();
  return symbol;
}

}  // namespace

extern "C" {

int regcomp(regex_t* preg, const char* pattern, int cflags) {
  using Fn = int (*)(regex_t*, const char*, int);
  static auto real = reinterpret_cast<Fn>(libc_symbol("regcomp", "GLIBC_2.2.5"));
  return real(preg, pattern, cflags);
}

int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[], int eflags) {
  using Fn = int (*)(const regex_t*, const char*, size_t, regmatch_t*, int);
  static auto real = reinterpret_cast<Fn>(libc_symbol("regexec", "GLIBC_2.3.4"));
  return real(preg, string, nmatch, pmatch, eflags);
}

void regfree(regex_t* preg) {
  using Fn = void (*)(regex_t*);
  static auto real = reinterpret_cast<Fn>(libc_symbol("regfree", "GLIBC_2.2.5"));
  real(preg);
}

}  // extern "C"
