// The wrapper's own checkpoint: how many ordinary tasks have completed and
// the job's CPU seconds as of the last checkpoint, one line "%d %f\n" in the
// slot directory. It is what lets a restarted wrapper skip finished tasks,
// so it is replaced atomically: never truncated in place.
#pragma once

constexpr const char* CHECKPOINT_FILE = "wrapper_checkpoint.txt";
// The fixed temporary name an earlier wrapper wrote through; no archive may
// put anything there either.
constexpr const char* CHECKPOINT_TEMP_FILE = "wrapper_checkpoint_temp.txt";

// Reads the two values as "%d %lf" would (any white space between them).
// True only when both convert, the count fits an int and the CPU time is
// finite and not negative; the outputs are written only then.
bool parse_checkpoint_text(const char* text, int& ntasks_completed, double& cpu);

// Sets both outputs to 0, then to the file's values when they convert.
// RC_FOPEN when the file cannot be opened, also when it is no regular file
// (a line then says what it is); otherwise 0, converted or not.
[[nodiscard]] int read_checkpoint(int& ntasks_completed, double& checkpoint_cpu_time,
                                  const char* path = CHECKPOINT_FILE);

// Inside the runtime's critical section: puts the line in place of path
// through a fresh temporary file (replace_file, so nothing a task put at
// either name is written through) and records the checkpoint with
// dravo_checkpoint_done. On any failure the old file stays as it was, no
// temporary file is left, no checkpoint is recorded and the section is
// left: RC_FOPEN, RC_FWRITE, RC_FSYNC or RC_RENAME. 0 on success.
[[nodiscard]] int write_checkpoint(int ntasks_completed, double cpu,
                                   const char* path = CHECKPOINT_FILE);
