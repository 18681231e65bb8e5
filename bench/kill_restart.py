#!/usr/bin/env python3
"""Kills the wrapper with SIGKILL at random moments and restarts it, as a
client does after a crash, until the job ends; then starts the job again in a
fresh slot, until the number of kills is reached, for each shape of task.
The job has five tasks, each a shell script that starts a worker, which
checkpoints every step (bench/kill_restart_task.cc), in one of these shapes:

  wait       in the background, and waits for it
  setsid     in a session of its own (setsid worker &), and waits for it
  daemonize  in a session of its own and out of its tree (setsid and a
             second fork), and waits for it to say it is done

Prints, for each shape:

  - processes left behind 2 s after a kill (the job's processes, found by
    an environment variable the wrapper is started with and every process
    of the job inherits),
  - finished tasks run again (a task started after the wrapper's checkpoint
    had counted it as completed),
  - output files that differ from those of a run without kills,
  - empty or unparsable wrapper checkpoints seen after a kill,

and, besides, copies of a task found running at once and the longest time
from a kill until nothing was left. A benchmark, not a test: it prints
figures and checks nothing.

With --no-namespaces the wrapper runs its tasks without namespaces
(DRAVO_NO_NAMESPACES=1). The slots are made under the build directory, on
its filesystem (printed), not on a tmpfs.

  bench/kill_restart.py [--build DIR] [--kills N] [--shapes wait,setsid,daemonize]
                        [--no-namespaces] [--parallel N] [--seed N]
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TASKS = 5
STEPS = 8
PAUSE = 0.4  # seconds a step
CHECKPOINT_LINE = re.compile(rb"^-?[0-9]+ -?[0-9]+\.[0-9]{6}\n$")


def job_xml():
    tasks = "".join(
        "<task><application>task%d.sh</application>"
        "<checkpoint_filename>state%d.txt</checkpoint_filename></task>\n" % (i, i)
        for i in range(TASKS))
    return ("<job_desc>\n" + tasks +
            "<zip_output><zipfilename>out.zip</zipfilename>"
            "<filename>^out[0-9]\\.txt$</filename></zip_output>\n</job_desc>\n")


# Each shape's task script; the worker's arguments follow it in %s.
SHAPES = {
    "wait": "%s &\nwait\n",
    "setsid": "setsid %s &\nwait\n",
    # The subshell forks the worker and ends: the worker is then in a
    # session of its own and no longer the script's child.
    "daemonize": "rm -f done%d\n(setsid %s done%d &)\nwhile [ ! -e done%d ]; do sleep 0.05; done\n",
}
TAG = "DRAVO_KILL_RESTART_SLOT"


def make_slot(path, worker, shape):
    os.makedirs(path)
    with open(os.path.join(path, "job.xml"), "w") as f:
        f.write(job_xml())
    for i in range(TASKS):
        script = os.path.join(path, "task%d.sh" % i)
        command = "%s state%d.txt %d out%d.txt starts%d.txt lock%d %g" % (
            worker, i, STEPS, i, i, i, PAUSE)
        if shape == "daemonize":
            body = SHAPES[shape] % (i, command, i, i)
        else:
            body = SHAPES[shape] % command
        with open(script, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(script, 0o755)


def start_wrapper(wrapper, slot, namespaces):
    env = dict(os.environ)
    env[TAG] = slot
    if not namespaces:
        env["DRAVO_NO_NAMESPACES"] = "1"
    with open(os.path.join(slot, "console.txt"), "ab") as console:
        return subprocess.Popen([wrapper], cwd=slot, stdin=subprocess.DEVNULL, env=env,
                                stdout=console, stderr=subprocess.STDOUT)


def running_in(slot, described=None):
    """Processes of the slot's job (their environment holds the slot's tag)
    that still run; with described, their state and command line are
    appended to it."""
    found = []
    tag = ("%s=%s" % (TAG, slot)).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if tag not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % name) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if described is not None:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if state not in ("Z", "X"):
            found.append(int(name))
            if described is not None:
                described.append("%s %s %s" % (name, state, command))
    return found


def line_counts(slot):
    counts = []
    for i in range(TASKS):
        try:
            with open(os.path.join(slot, "starts%d.txt" % i)) as f:
                counts.append(len(f.readlines()))
        except OSError:
            counts.append(0)
    return counts


def completed(slot):
    try:
        with open(os.path.join(slot, "wrapper_checkpoint.txt"), "rb") as f:
            text = f.read()
    except OSError:
        return None, 0
    if not CHECKPOINT_LINE.match(text):
        return text, 0
    return text, max(0, int(text.split()[0]))


def outputs(slot):
    result = {}
    for i in range(TASKS):
        with open(os.path.join(slot, "out%d.txt" % i), "rb") as f:
            result[i] = f.read()
    return result


class FIGURES:
    def __init__(self):
        self.lock = threading.Lock()
        self.kills = 0
        self.left = 0
        self.reruns = 0
        self.differing = 0
        self.bad_checkpoints = 0
        self.missing_checkpoints = 0
        self.overlaps = 0
        self.jobs = 0
        self.longest_cleanup = 0.0
        self.longest_seen = []
        self.failures = []


def run_job(wrapper, worker, slot, shape, namespaces, reference, figures, rng, budget):
    """One job, killed and restarted until it ends; returns when it has."""
    make_slot(slot, worker, shape)
    before = [0] * TASKS  # starts lines when the checkpoint was last read
    done = 0              # tasks the checkpoint counted as completed
    while True:
        proc = start_wrapper(wrapper, slot, namespaces)
        deadline = time.monotonic() + rng.uniform(0.05, 3.0)
        while time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
        if proc.poll() is None and budget():
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            killed = time.monotonic()
            gone_at = None
            seen = []  # what ran at the last look that found anything
            while time.monotonic() - killed < 2.0:
                if gone_at is None:
                    now_seen = []
                    if running_in(slot, now_seen):
                        seen = now_seen
                    else:
                        gone_at = time.monotonic() - killed
                time.sleep(0.05)
            left = running_in(slot)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            text, count = completed(slot)
            counts = line_counts(slot)
            with figures.lock:
                figures.kills += 1
                figures.left += len(left)
                if gone_at is not None and gone_at > figures.longest_cleanup:
                    figures.longest_cleanup = gone_at
                    figures.longest_seen = seen
                if text is None:
                    figures.missing_checkpoints += 1
                elif not CHECKPOINT_LINE.match(text):
                    figures.bad_checkpoints += 1
                figures.reruns += sum(1 for i in range(done) if counts[i] > before[i])
            done, before = max(done, count), counts
            continue
        status = proc.wait()
        counts = line_counts(slot)
        with figures.lock:
            figures.reruns += sum(1 for i in range(done) if counts[i] > before[i])
            if status != 0:
                figures.failures.append("%s: exit status %d" % (slot, status))
            else:
                got = outputs(slot)
                figures.differing += sum(1 for i in range(TASKS) if got[i] != reference[i])
            figures.overlaps += sum(1 for name in os.listdir(slot) if name.endswith(".overlap"))
            figures.jobs += 1
        return


def run_shape(args, wrapper, worker, work, shape, namespaces):
    # The outputs of a run without kills.
    plain = os.path.join(work, "plain_" + shape)
    make_slot(plain, worker, shape)
    if start_wrapper(wrapper, plain, namespaces).wait() != 0:
        print("the job fails even without kills; see %s/stderr.txt" % plain)
        return False
    reference = outputs(plain)

    figures = FIGURES()
    started = time.monotonic()

    def budget():
        with figures.lock:
            return figures.kills < args.kills

    def worker_thread(n):
        rng = random.Random(args.seed * 1000 + n)
        job = 0
        while True:
            with figures.lock:
                if figures.kills >= args.kills:
                    return
            job += 1
            run_job(wrapper, worker, os.path.join(work, "%s_slot%d_%d" % (shape, n, job)), shape,
                    namespaces, reference, figures, rng, budget)

    threads = [threading.Thread(target=worker_thread, args=(n,)) for n in range(args.parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    print("shape %s, %s:" % (shape, "with namespaces" if namespaces else "without namespaces"))
    print("  kills: %d over %d jobs of %d tasks, %.0f s" %
          (figures.kills, figures.jobs, TASKS, time.monotonic() - started))
    print("  processes left behind 2 s after a kill: %d" % figures.left)
    print("  finished tasks run again: %d" % figures.reruns)
    print("  copies of a task running at once: %d" % figures.overlaps)
    print("  output files that differ from a run without kills: %d" % figures.differing)
    print("  empty or unparsable checkpoints: %d" % figures.bad_checkpoints)
    print("  (checkpoint not yet written when killed: %d; "
          "longest time from a kill until nothing ran: %.2f s)" %
          (figures.missing_checkpoints, figures.longest_cleanup))
    for line in figures.longest_seen:
        print("    still running then: " + line)
    for failure in figures.failures:
        print("  job failed: " + failure)
    sys.stdout.flush()
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--kills", type=int, default=220, help="kills per shape")
    parser.add_argument("--shapes", default="wait,setsid,daemonize")
    parser.add_argument("--no-namespaces", action="store_true")
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    shapes = args.shapes.split(",")
    for shape in shapes:
        if shape not in SHAPES:
            print("unknown shape %s: %s" % (shape, ", ".join(SHAPES)))
            return 2
    build = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
    wrapper = os.path.join(build, "wrapper", "wrapper")
    if not os.access(wrapper, os.X_OK):
        print("No wrapper in %s: build it first (make build)." % build)
        return 1
    work = os.path.join(build, "bench_kill_restart")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    fs = subprocess.run(["stat", "-f", "-c", "%T", work], capture_output=True, text=True).stdout
    print("slots in %s, on a %s filesystem" % (work, fs.strip() or "?"))
    worker = os.path.join(work, "kill_restart_task")
    subprocess.check_call([os.environ.get("CXX", "c++"), "-std=c++17", "-O2", "-o", worker,
                           os.path.join(ROOT, "bench", "kill_restart_task.cc")])
    for shape in shapes:
        if not run_shape(args, wrapper, worker, work, shape, not args.no_namespaces):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
