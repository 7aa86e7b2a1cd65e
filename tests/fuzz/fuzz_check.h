// The check that ends a harness's run as a finding, for harnesses that need nothing else.
#pragma once

#include <cstdio>
#include <cstdlib>

// A property the reader must keep; a violation is a finding like a crash.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
