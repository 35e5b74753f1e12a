// sanitizer_defaults.cpp: the sanitizer options built into qxportal in the
// sanitizer build. The web server and the test harness start the CGI with a
// clean environment, so ASAN_OPTIONS would not reach it; an environment
// value still takes precedence over these.
extern "C" const char* __asan_default_options() {
  // A finding must fail the request visibly, never hide behind a page.
  // The integration tests preload a loopback-bind library ahead of the
  // ASan runtime; that order is harmless here.
  return "detect_leaks=1:abort_on_error=0:exitcode=86:verify_asan_link_order=0";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1:exitcode=87"; }

// The list of fuzz/lsan.supp: leaks inside DCMTK's reader after it threw on a
// malformed file (the module catches the exception).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdcmdata.so\n"; }
