// The system-wide result codes: 0 for success, a negative code for a
// failure, and a few HTTP statuses that share the table. Codes are passed
// upward unchanged and printed with "%d"; error_text gives their text.
#pragma once

enum : int {
    RC_SUCCESS = 0,
    RC_MALLOC = -101,
    RC_WRITE = -103,
    RC_FREAD = -104,
    RC_FWRITE = -105,
    RC_IO = -106,
    RC_FOPEN = -108,
    RC_RENAME = -109,
    RC_UNLINK = -110,
    RC_XML_PARSE = -112,
    RC_NULL_POINTER = -116,
    RC_BUFFER_OVERFLOW = -118,
    RC_OPEN = -121,
    RC_FILE_TOO_BIG = -131,
    RC_GETRUSAGE = -132,
    RC_READDIR = -143,
    RC_SHMGET = -144,
    RC_SHMCTL = -145,
    RC_SHMAT = -146,
    RC_FORK = -147,
    RC_EXEC = -148,
    RC_FCNTL = -154,
    RC_NOT_FOUND = -161,
    RC_INVALID_PARAM = -178,
    RC_SIGNAL_OP = -179,
    RC_NO_OPTION = -191,
    RC_MKDIR = -192,
    RC_ALREADY_RUNNING = -194,
    RC_FFLUSH = -216,
    RC_FSYNC = -217,
    RC_BAD_FILENAME = -225,
    // A long step stopped because the client asked the application to quit
    // or abort.
    RC_ABORTED_ON_EXIT = -232,
};

// The text of a code. For a code outside the table the text is "Error %d",
// formatted into one static buffer that the next such call overwrites.
const char* error_text(int code);
