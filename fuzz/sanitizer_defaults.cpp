// sanitizer_defaults.cpp: the sanitizer options built into qxportal in the
// sanitizer build. The web server and the test harness start the CGI with a
// clean environment, so ASAN_OPTIONS would not reach it; an environment
// value still takes precedence over these.
extern "C" const char* __asan_default_options() {
  // A finding must fail the request visibly, never hide behind a page.
  return "detect_leaks=1:abort_on_error=0:exitcode=86";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1:exitcode=87"; }
