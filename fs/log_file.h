// Opening a log of the system's own (stderr.txt in the slot) so that what
// another process put at its name is never written through: not a symbolic
// link (O_NOFOLLOW), not a FIFO or a device, and the open never waits. Such
// an entry is removed and the log goes on in a fresh file in its place.
#pragma once

#include <string>

// Opens the log at path for writing at its end, or emptied first with
// truncate. When a symbolic link or another entry that is no regular file
// or directory is at path, it is removed and a new file is created in its
// place (O_CREAT|O_EXCL), and replaced then says so, for a line in the new
// log ("stderr.txt was a symbolic link; not written through it, the log goes
// on in a new file"); otherwise replaced is emptied. A close-on-exec
// descriptor in blocking mode, or -1 with errno (a directory at path, for
// one).
int open_log_file(const char* path, bool truncate, std::string* replaced = nullptr);
