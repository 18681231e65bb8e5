// Standard error redirected to a file for the life of the object, for
// readers whose engines write their own accounts there (the regexp
// compiler): the caller takes what it wants to keep or drop; what nobody
// takes is passed on at the end.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

class STDERR_CAPTURE {
  public:
    STDERR_CAPTURE();
    ~STDERR_CAPTURE();
    STDERR_CAPTURE(const STDERR_CAPTURE&) = delete;
    STDERR_CAPTURE& operator=(const STDERR_CAPTURE&) = delete;

    // What was written since the last call; always "" when standard error
    // could not be redirected, and it then goes where it went before.
    std::string take();

  private:
    void restore();
    FILE* file = nullptr;
    int saved = -1;
    off_t read_at = 0;
};
