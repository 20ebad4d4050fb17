#!/usr/bin/env python3
"""Benchmarks of zorv against the general archivers that read LZH.

Inputs are generated or gathered at run time into a scratch directory, never
committed. Every figure is the median of several runs taken side by side in
the same session; the results are ratios between programs run on the same
machine at the same time.

Environment: ZORV (the binary), ZORV_BENCH_MB (size of each input, default
100), ZORV_BENCH_RUNS (runs per figure, default 5), ZORV_BENCH_DIR (scratch
directory, default a new one under /tmp), ZORV_BENCH_MEMBERS (members of the
listing archive, default 100000), ZORV_BENCH_DIRECTORIES (directory members of
the directory archives, default 20000), ZORV_BENCH_SMALL_MEMBERS (members of
the archive of small files, default 100000), ZORV_BENCH_FILES (files of the
tree of the figures on several threads, default 20000), ZORV_BENCH_ONLY (run
only the named figure: "scan"), ZORV_PYTHON (the interpreter of the Python
module's figure, default /usr/bin/python3) and ZORV_PYTHONPATH (where the
module is, default python/ beside the binary), ZORV_ONE_STREAM (a zorv built
before large members were coded in chunks, for the figure of the chunks;
without it the figure is left out).

"bench.py directories" runs only the figure of the directory archives,
"bench.py small" only that of the small members, "bench.py parallel"
only the figures of zorv on several threads, "bench.py threads" only
that of small members on the default threads against one (1,000 of them
for a, t and x, and t of the small members' archive), "bench.py libdeflate" only
that of one core against libdeflate-gunzip, "bench.py python" only that of
the Python module against the program, "bench.py library" only that of the
C library's callbacks against the program (their inputs and archives made
first where the scratch directory lacks them), and "bench.py best" only that of
--best (the sizes of the slow peers it measures are kept in the scratch
directory for the next run), and "bench.py chunks" only that of large
members coded in chunks against one stream.
"""

import array
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MB = 1000 * 1000
ZORV = os.path.abspath(os.environ.get("ZORV", "build-release/zorv"))
SIZE = int(os.environ.get("ZORV_BENCH_MB", "100")) * MB
RUNS = int(os.environ.get("ZORV_BENCH_RUNS", "5"))
MEMBERS = int(os.environ.get("ZORV_BENCH_MEMBERS", "100000"))
DIRECTORIES = int(os.environ.get("ZORV_BENCH_DIRECTORIES", "20000"))
SMALL_MEMBERS = int(os.environ.get("ZORV_BENCH_SMALL_MEMBERS", "100000"))
FILES = int(os.environ.get("ZORV_BENCH_FILES", "20000"))
METHODS = ["5", "6", "7"]
# The Python module of the same build, and the interpreter it is built for.
PYTHON = os.environ.get("ZORV_PYTHON", "/usr/bin/python3")
PYTHON_PATH = os.path.abspath(os.environ.get("ZORV_PYTHONPATH", os.path.join(os.path.dirname(ZORV), "python")))


GNU_TIME = "/usr/bin/time"


def run(argv, cwd=None, stdout=subprocess.DEVNULL):
    """Runs a command; returns (wall seconds, cpu seconds, peak RSS in KiB).

    Standard output goes to /dev/null, so printing costs the same for every
    program. The CPU time and peak memory come from GNU time around the
    program: the resource usage that wait4 reports for a child of this
    script counts the script's own memory copied before the exec.
    """
    with tempfile.NamedTemporaryFile("r", prefix="zorv-bench-time-") as report:
        timed = [GNU_TIME, "-f", "%M %U %S", "-o", report.name] + argv if os.access(GNU_TIME, os.X_OK) else argv
        start = time.perf_counter()
        proc = subprocess.Popen(timed, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise RuntimeError(f"{argv} failed with {proc.returncode}")
        if timed is argv:
            return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss
        fields = report.read().split()
        return wall, float(fields[1]) + float(fields[2]), int(fields[0])


def median_run(argv, cwd=None, prepare=None):
    return median_runs([(argv, cwd, prepare, None)])[0]


def out_dir_emptier(out_dir, sync=True):
    """What each run into out_dir does first: every run extracts into an
    empty directory, as a user would, with the previous run's files removed
    and (with sync) the disk written back first, so that no program pays for
    deleting or flushing another's output."""
    def fresh_out_dir():
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        if sync:
            os.sync()
    return fresh_out_dir


def median_runs(commands, rounds=None):
    """Runs the commands in turn, RUNS rounds (or rounds) of each in the same
    order, so that a passing load of the machine falls on all of them alike.
    Each command is (argv, cwd, prepare, output path or None). Returns for
    each the median wall seconds, median CPU seconds and peak RSS in KiB."""
    walls = [[] for _ in commands]
    cpus = [[] for _ in commands]
    peaks = [0 for _ in commands]
    for _ in range(rounds or RUNS):
        for i, (argv, cwd, prepare, output) in enumerate(commands):
            if prepare:
                prepare()
            if output:
                with open(output, "wb") as f:
                    wall, cpu, rss = run(argv, cwd, stdout=f)
            else:
                wall, cpu, rss = run(argv, cwd)
            walls[i].append(wall)
            cpus[i].append(cpu)
            peaks[i] = max(peaks[i], rss)
    return [(statistics.median(w), statistics.median(c), p) for w, c, p in zip(walls, cpus, peaks)]


# ---------------------------------------------------------------- inputs

WORDS = ("the of and to in is was that for it with as his on be at by had this not are but from or have "
         "an they which one you were her all she there would their we him been has when who will more no "
         "if out so said what up its about into than them can only other new some could time these two may "
         "then do first any my now such like our over man me even most made after also did many before must "
         "through back years where much your way well down should because each just those people how too "
         "little state good very make world still own see men work long get here between both life being "
         "under never day same another know while last might us great old year off come since against go "
         "came right used take three archive compression dictionary header member window").split()


def make_text(path):
    rng = random.Random(1)
    weights = [1.0 / (i + 1) for i in range(len(WORDS))]
    with open(path, "w") as f:
        written = 0
        while written < SIZE:
            sentence = rng.choices(WORDS, weights, k=rng.randint(6, 18))
            line = " ".join(sentence).capitalize() + ". "
            if rng.random() < 0.15:
                line += "\n\n"
            f.write(line)
            written += len(line)


def gather(path, roots, predicate):
    with open(path, "wb") as out:
        written = 0
        for root in roots:
            for directory, _, files in sorted(os.walk(root)):
                for name in sorted(files):
                    full = os.path.join(directory, name)
                    if os.path.islink(full) or not predicate(name):
                        continue
                    try:
                        with open(full, "rb") as f:
                            data = f.read(SIZE - written)
                    except OSError:
                        continue
                    out.write(data)
                    written += len(data)
                    if written >= SIZE:
                        return


def make_random(path):
    rng = random.Random(2)
    with open(path, "wb") as f:
        for _ in range(SIZE // MB):
            f.write(rng.randbytes(MB))


# The literal-heavy input of the one-core figure: bytes of a skewed
# distribution, which both formats code to about 92 % with few matches.
SKEWED_SIZE = 40 * MB


def make_skewed(path):
    """SKEWED_SIZE bytes, each the k-th of the 256 values in a shuffled order
    with a weight of e^(-k/64), drawn through a table of 65536 entries."""
    rng = random.Random(6)
    weights = [math.exp(-k / 64) for k in range(256)]
    total = sum(weights)
    order = list(range(256))
    rng.shuffle(order)
    table = bytearray(65536)
    below, k = 0.0, 0
    for i in range(65536):
        while k < 255 and (below + weights[k]) / total * 65536 <= i:
            below += weights[k]
            k += 1
        table[i] = order[k]
    with open(path, "wb") as f:
        for _ in range(SKEWED_SIZE // MB):
            draws = array.array("H")
            draws.frombytes(rng.randbytes(2 * MB))
            f.write(bytes(table[x] for x in draws))


def make_inputs(scratch):
    inputs = {}
    makers = {
        "text": make_text,
        "source": lambda p: gather(p, ["/usr/include"], lambda n: n.endswith((".h", ".hpp", ".c", ".cc")) or "." not in n),
        "binary": lambda p: gather(p, ["/usr/bin", "/usr/lib"], lambda n: True),
        "random": make_random,
    }
    for name, make in makers.items():
        path = os.path.join(scratch, name + ".dat")
        if not os.path.exists(path):
            make(path)
        inputs[name] = path
    return inputs


# ---------------------------------------------------------------- figures

def rate(size, seconds):
    return size / MB / seconds if seconds > 0 else float("inf")


def have(program):
    return shutil.which(program) is not None


def scan_figure(scratch, verdicts):
    """--scan through data that holds no archive but one small one at its
    very end (so that the run succeeds): the whole file is searched."""
    print("\n## Scanning for archives (MB/s of the file)\n")
    path = os.path.join(scratch, "scan.dat")
    if not os.path.exists(path):
        random_path = os.path.join(scratch, "random.dat")
        if not os.path.exists(random_path):
            make_random(random_path)
        note = os.path.join(scratch, "scan-note.txt")
        with open(note, "w") as f:
            f.write("the one archive, at the end\n")
        archive = os.path.join(scratch, "scan-note.lzh")
        if os.path.exists(archive):
            os.remove(archive)
        run([ZORV, "aq", archive, os.path.basename(note)], cwd=scratch)
        with open(path, "wb") as out:
            for part in (random_path, archive):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
    size = os.path.getsize(path)
    wall, cpu, rss = median_run([ZORV, "l", "--scan", path])
    speed = rate(size, wall)
    print(f"{size / MB:.0f} MB of random data: {speed:.1f} MB/s (wall {wall:.3f} s, cpu {cpu:.3f} s, "
          f"peak {rss / 1024:.1f} MiB)")
    verdicts.append(("scanning data without archives at least 200 MB/s", speed >= 200, f"{speed:.1f} MB/s"))
    return rss


def archive_of_tree(scratch, name, fill):
    """scratch/NAME.lzh, added from the tree scratch/NAME that fill(tree)
    makes; made once, then kept with the other inputs."""
    tree = os.path.join(scratch, name)
    archive = tree + ".lzh"
    if not os.path.exists(archive):
        os.makedirs(tree, exist_ok=True)
        fill(tree)
        run([ZORV, "aq", archive, name], cwd=scratch)
        shutil.rmtree(tree)
    return archive


def level2_members(archive):
    """The members of an archive of level-2 headers written by zorv, each as
    its bytes, and what follows the last (the end mark)."""
    with open(archive, "rb") as f:
        data = f.read()
    members, at = [], 0
    while at < len(data) and data[at] != 0:
        header = int.from_bytes(data[at:at + 2], "little")
        packed = int.from_bytes(data[at + 7:at + 11], "little")
        members.append(data[at:at + header + packed])
        at += header + packed
    return members, data[at:]


def directories_figure(scratch, verdicts):
    """Extracting an archive of many directory members, stored in ascending,
    descending and random order: each directory gets its time and mode only
    after the last member, so the run keeps them all until the end."""
    print(f"\n## Extracting {DIRECTORIES} directory members\n")

    def fill(tree):
        for i in range(DIRECTORIES):
            os.makedirs(os.path.join(tree, f"d{i % 100:02d}", f"e{i:06d}"), exist_ok=True)
    members, end = level2_members(archive_of_tree(scratch, "dirs", fill))
    orders = {"ascending": members, "descending": members[::-1]}
    shuffled = list(members)
    random.Random(3).shuffle(shuffled)
    orders["random"] = shuffled
    archives = {}
    for order, stored in orders.items():
        archives[order] = os.path.join(scratch, f"dirs-{order}.lzh")
        with open(archives[order], "wb") as f:
            f.write(b"".join(stored) + end)
    out_dir = os.path.join(scratch, "out")

    fresh_out_dir = out_dir_emptier(out_dir, sync=False)
    peers = [("bsdtar -xf", lambda a: ["bsdtar", "-xf", a])] if have("bsdtar") else []
    print("| order | zorv x (s) | zorv peak (MiB) | " + " | ".join(f"{name} (s)" for name, _ in peers) + " |")
    print("|---|---|---|" + "---|" * len(peers))
    worst = 0.0
    for order, arc in archives.items():
        os.makedirs(out_dir, exist_ok=True)
        results = median_runs([(argv, out_dir, fresh_out_dir, None) for argv in
                               [[ZORV, "xq", arc]] + [peer(arc) for _, peer in peers]])
        worst = max(worst, results[0][0])
        print(f"| {order} | {results[0][0]:.3f} | {results[0][2] / 1024:.1f} | "
              + " | ".join(f"{wall:.3f}" for wall, _, _ in results[1:]) + " |")
    shutil.rmtree(out_dir, ignore_errors=True)
    verdicts.append((f"extracting {DIRECTORIES} directory members in any order under 0.5 s", worst < 0.5,
                     f"slowest order {worst:.3f} s"))


def processors():
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def make_tree(tree):
    """About FILES real files: copies of /usr/include, /usr/share/doc, and
    /usr/include again until there are enough, with their times."""
    count = 0
    for source, name in (("/usr/include", "include"), ("/usr/share/doc", "doc"), ("/usr/include", "include-2")):
        for directory, subdirectories, files in os.walk(source):
            subdirectories.sort()
            for file in sorted(files):
                if count >= FILES:
                    return count
                full = os.path.join(directory, file)
                if os.path.islink(full) or not os.path.isfile(full):
                    continue
                copy = os.path.join(tree, name, os.path.relpath(full, source))
                os.makedirs(os.path.dirname(copy), exist_ok=True)
                try:
                    shutil.copy2(full, copy)
                except OSError:
                    continue
                count += 1
    return count


def serial_fraction(speedup, threads):
    """The part of the one-thread time that did not spread over the threads,
    by Amdahl's law: 1/speedup = f + (1 - f)/threads."""
    if threads <= 1 or speedup <= 0:
        return float("nan")
    return (threads / speedup - 1) / (threads - 1)


def parallel_figure(scratch, verdicts):
    """zorv on all its threads against --threads=1 and the peers that use
    every core, on a tree of real files; the peak memory per thread count
    against its bound; one large member on all threads against one."""
    cores = processors()
    target = 0.6 * min(cores, 8)
    tree_name = "ptree"
    tree = os.path.join(scratch, tree_name)
    marker = os.path.join(scratch, "ptree.count")
    if not os.path.exists(marker):
        shutil.rmtree(tree, ignore_errors=True)
        with open(marker, "w") as f:
            f.write(str(make_tree(tree)))
    with open(marker) as f:
        files = int(f.read())
    size = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(tree) for n in names)
    print(f"\n## On several threads: a tree of {files} files ({size / MB:.0f} MB, copies of /usr/include and "
          f"/usr/share/doc)\n")
    print(f"{cores} processors for this process; zorv runs on its default number of threads (the least of "
          "those, its control group's quota and 16) unless --threads says otherwise.\n")

    one = os.path.join(scratch, "ptree-1.lzh")
    two = os.path.join(scratch, "ptree-2.lzh")
    many = os.path.join(scratch, "ptree-n.lzh")
    pigz_out = os.path.join(scratch, "ptree.tar.gz")
    plain_tar = os.path.join(scratch, "ptree.tar")

    def remove(*paths):
        def step():
            for path in paths:
                if os.path.exists(path):
                    os.remove(path)
        return step
    commands = [([ZORV, "aq", "--threads=1", one, tree_name], scratch, remove(one), None),
                ([ZORV, "aq", many, tree_name], scratch, remove(many), None)]
    if have("pigz"):
        commands.append((["sh", "-c", f"tar cf - {tree_name} | pigz -6 > {pigz_out}"], scratch, None, None))
    commands.append(([ZORV, "aq", "--threads=2", two, tree_name], scratch, remove(two), None))
    results = median_runs(commands)
    a_two = results.pop()[0]
    os.remove(two)
    with open(one, "rb") as f1, open(many, "rb") as fn:
        identical = f1.read() == fn.read()
    a_one, a_many = results[0][0], results[1][0]
    a_speedup = a_one / a_many
    print("| command | --threads=1 (s) | all threads (s) | ratio | serial fraction | peer (s) |")
    print("|---|---|---|---|---|---|")
    peer = f"{results[2][0]:.3f} (tar \\| pigz -6)" if len(results) > 2 else "-"
    print(f"| a | {a_one:.3f} | {a_many:.3f} | {a_speedup:.2f} | {serial_fraction(a_speedup, cores):.3f} | {peer} |")
    verdicts.append((f"a of the tree on all threads at least {target:.1f}x --threads=1", a_speedup >= target,
                     f"{a_speedup:.2f}x on {cores} processors"))
    if len(results) > 2:
        verdicts.append(("a of the tree on all threads faster than tar | pigz -6", a_many < results[2][0],
                         f"{results[2][0] / a_many:.2f}x"))
    verdicts.append(("a on all threads makes the archive of --threads=1 byte for byte", identical,
                     "identical" if identical else "DIFFERENT"))

    results = median_runs([([ZORV, "tq", "--threads=1", one], scratch, None, None),
                           ([ZORV, "tq", one], scratch, None, None),
                           ([ZORV, "tq", "--threads=2", one], scratch, None, None)])
    t_speedup = results[0][0] / results[1][0]
    print(f"| t | {results[0][0]:.3f} | {results[1][0]:.3f} | {t_speedup:.2f} | "
          f"{serial_fraction(t_speedup, cores):.3f} | - |")
    verdicts.append((f"t of its archive on all threads at least {target:.1f}x --threads=1", t_speedup >= target,
                     f"{t_speedup:.2f}x"))
    # Two threads (one worker): the default of two-processor machines.
    print(f"\non two threads (one worker): a {a_two:.3f} s ({a_one / a_two:.2f}x --threads=1), "
          f"t {results[2][0]:.3f} s ({results[0][0] / results[2][0]:.2f}x)\n")
    for name, ratio in (("a", a_one / a_two), ("t", results[0][0] / results[2][0])):
        verdicts.append((f"{name} of the tree on two threads at least 1.3x --threads=1", ratio >= 1.3, f"{ratio:.2f}x"))

    if not os.path.exists(plain_tar):
        run(["tar", "cf", plain_tar, tree_name], cwd=scratch)
    out_dir = os.path.join(scratch, "out")

    fresh_out_dir = out_dir_emptier(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    results = median_runs([([ZORV, "xq", "--threads=1", one], out_dir, fresh_out_dir, None),
                           ([ZORV, "xq", one], out_dir, fresh_out_dir, None),
                           (["tar", "-xf", plain_tar], out_dir, fresh_out_dir, None)])
    shutil.rmtree(out_dir, ignore_errors=True)
    x_speedup = results[0][0] / results[1][0]
    floor = results[2][0]
    print(f"| x | {results[0][0]:.3f} | {results[1][0]:.3f} | {x_speedup:.2f} | "
          f"{serial_fraction(x_speedup, cores):.3f} | {floor:.3f} (tar -xf, uncompressed) |")
    verdicts.append(("x of its archive on all threads within 1.25x of tar -xf of the uncompressed tar",
                     results[1][0] <= 1.25 * floor, f"{results[1][0] / floor:.2f}x of the floor"))

    # Peak memory per thread count, on the tree and on three large members
    # (the inputs of the sections above, linked into a directory of their
    # own), against the one-thread figure and 8 MiB more per extra thread.
    large = os.path.join(scratch, "plarge")
    if not os.path.exists(large):
        inputs = make_inputs(scratch)
        os.makedirs(large)
        for name in ("text", "binary", "random"):
            os.link(inputs[name], os.path.join(large, name + ".dat"))
    counts = sorted({1, 2, 4, 8, min(cores, 16)})
    print("\n| threads | peak a tree (MiB) | peak a 3 large (MiB) | peak t tree (MiB) | bound (MiB) |")
    print("|---|---|---|---|---|")
    scratch_archive = os.path.join(scratch, "ptree-m.lzh")
    peaks = {}
    for threads in counts:
        option = f"--threads={threads}"
        rows = median_runs([([ZORV, "aq", option, scratch_archive, tree_name], scratch, remove(scratch_archive), None),
                            ([ZORV, "aq", option, scratch_archive + "2", "plarge"], scratch,
                             remove(scratch_archive + "2"), None),
                            ([ZORV, "tq", option, one], scratch, None, None)])
        peaks[threads] = [rss / 1024 for _, _, rss in rows]
    for path in (scratch_archive, scratch_archive + "2"):
        if os.path.exists(path):
            os.remove(path)
    worst = None
    for threads in counts:
        bounds = [base + 8 * (threads - 1) for base in peaks[1]]
        if threads > 1:
            over = max(p - b for p, b in zip(peaks[threads], bounds))
            worst = over if worst is None else max(worst, over)
        print(f"| {threads} | " + " | ".join(f"{p:.1f}" for p in peaks[threads]) + " | "
              + "/".join(f"{b:.1f}" for b in bounds) + " |")
    worst = worst or 0.0
    verdicts.append(("peak memory at most the one-thread figure and 8 MiB per extra thread", worst <= 0,
                     f"{-worst:.1f} MiB to spare at the closest" if worst <= 0 else f"{worst:.1f} MiB over"))

    # One large member: its chunks are coded on every thread, at least
    # 0.6 x min(processors, 8) as fast as on one thread and faster than
    # pigz -6 of the same file; testing it (one stream) must not be slower
    # than on one thread. Testing takes a tenth of a second: its median is
    # taken over more rounds.
    text = os.path.join(large, "text.dat")
    single = os.path.join(scratch, "plarge-1.lzh")
    gzipped = os.path.join(scratch, "plarge-1.gz")
    commands = [([ZORV, "aq", "--threads=1", single, text], scratch, remove(single), None),
                ([ZORV, "aq", single, text], scratch, remove(single), None)]
    if have("pigz"):
        commands.append((["sh", "-c", f"pigz -6 -c {text} > {gzipped}"], scratch, remove(gzipped), None))
    results = median_runs(commands)
    compressing = results[:2]
    pigz = results[2][0] if len(results) > 2 else None
    results = compressing + median_runs([([ZORV, "tq", "--threads=1", single], scratch, None, None),
                                         ([ZORV, "tq", single], scratch, None, None)], rounds=5 * RUNS)
    for leftover in (single, gzipped):
        if os.path.exists(leftover):
            os.remove(leftover)
    text_size = os.path.getsize(text)
    print(f"\none large member ({text_size / MB:.0f} MB of text): a {rate(text_size, results[0][0]):.1f} MB/s "
          f"on one thread, {rate(text_size, results[1][0]):.1f} MB/s on all"
          + (f" (pigz -6 {rate(text_size, pigz):.1f} MB/s)" if pigz else "")
          + f"; t {rate(text_size, results[2][0]):.1f} MB/s on one thread, {rate(text_size, results[3][0]):.1f} "
          "MB/s on all")
    speedup = results[0][0] / results[1][0]
    wanted = 0.6 * min(processors(), 8)
    verdicts.append((f"one large member added on all threads at least {wanted:.1f}x one thread", speedup >= wanted,
                     f"{speedup:.2f}x"))
    if pigz:
        verdicts.append(("one large member added on all threads faster than pigz -6", results[1][0] < pigz,
                         f"{results[1][0]:.3f} s against {pigz:.3f} s"))
    testing = results[3][0] / results[2][0]
    verdicts.append(("one large member tested on all threads no slower than on one (within 5%)", testing <= 1.05,
                     f"{testing:.2f}x the one-thread time"))


def one_thread():
    """The option that holds zorv to one thread, when it has one: every
    figure of one core is taken with it."""
    usage = subprocess.run([ZORV, "--help"], capture_output=True, text=True).stdout
    return ["--threads=1"] if "--threads" in usage else []


def small_text(rng, size):
    words = rng.choices(WORDS, k=size // 4)
    return (" ".join(words)[:size - 1] + "\n").encode()


def small_files_filler(count, whole=None):
    """What fills a tree with count files of about 1 KB of text in 100
    directories (and, with whole, writes their bytes joined there)."""
    rng = random.Random(4)
    sizes = [rng.randint(800, 1200) for _ in range(count)]

    def fill(tree):
        contents = random.Random(5)
        with open(whole or os.devnull, "wb") as joined:
            for i, size in enumerate(sizes):
                directory = os.path.join(tree, f"d{i % 100:02d}")
                os.makedirs(directory, exist_ok=True)
                data = small_text(contents, size)
                joined.write(data)
                with open(os.path.join(directory, f"f{i:06d}.txt"), "wb") as f:
                    f.write(data)
    return fill


def small_members_figure(scratch, verdicts):
    """An archive of SMALL_MEMBERS files of about 1 KB of text: t, p and x
    against bsdtar -xOf and -xf, l against bsdtar -tf. The cost of a member
    beyond its data: t of the small members less t of one member holding
    the same bytes, per member."""
    print(f"\n## {SMALL_MEMBERS} small members (files of about 1 KB)\n")
    whole = os.path.join(scratch, "small-whole.dat")
    small = archive_of_tree(scratch, "small", small_files_filler(SMALL_MEMBERS, whole))
    single = os.path.join(scratch, "small-whole.lzh")
    if not os.path.exists(single):
        run([ZORV, "aq", single, os.path.basename(whole)], cwd=scratch)
    threads = one_thread()
    out_dir = os.path.join(scratch, "out")

    fresh_out_dir = out_dir_emptier(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    modes = [("t", [ZORV, "tq"] + threads, [single], "bsdtar -xOf", ["bsdtar", "-xOf"], None),
             ("p", [ZORV, "pq"] + threads, [single], "bsdtar -xOf", ["bsdtar", "-xOf"], None),
             ("x", [ZORV, "xfq"] + threads, [single], "bsdtar -xf", ["bsdtar", "-xf"], fresh_out_dir),
             ("l", [ZORV, "l"], [], "bsdtar -tf", ["bsdtar", "-tf"], None)]
    print("| command | zorv (s) | peer | peer (s) | ratio | one member of the same bytes (s) | per member (us) |")
    print("|---|---|---|---|---|---|---|")
    peak = 0
    for name, zorv_argv, whole_archive, peer, peer_argv, prepare in modes:
        commands = [(zorv_argv + [small], out_dir, prepare, None)]
        if have("bsdtar"):
            commands.append((peer_argv + [small], out_dir, prepare, None))
        if whole_archive:
            commands.append((zorv_argv + whole_archive, out_dir, prepare, None))
        results = median_runs(commands)
        peak = max(peak, results[0][2])
        zorv_wall = results[0][0]
        peer_wall = results[1][0] if have("bsdtar") else float("nan")
        ratio = peer_wall / zorv_wall
        whole_wall = results[-1][0] if whole_archive else None
        per_member = f"{(zorv_wall - whole_wall) / SMALL_MEMBERS * 1e6:.1f}" if whole_archive else "-"
        print(f"| zorv {name} | {zorv_wall:.3f} | {peer} | {peer_wall:.3f} | {ratio:.2f} | "
              + (f"{whole_wall:.3f}" if whole_archive else "-") + f" | {per_member} |")
        if name == "l":
            verdicts.append((f"l of {SMALL_MEMBERS} small members faster than bsdtar -tf", ratio > 1.0,
                             f"{ratio:.2f}x"))
        else:
            verdicts.append((f"{name} of {SMALL_MEMBERS} small members at least 2x {peer}", ratio >= 2.0,
                             f"{ratio:.2f}x"))
    shutil.rmtree(out_dir, ignore_errors=True)
    return peak


def small_threads_figure(scratch, verdicts):
    """Small members on the default threads against one: a, t and x of
    1,000 files of about 1 KB, where starting threads costs as much as the
    work, and t of SMALL_MEMBERS of them, where handing the members over
    does. Each run takes milliseconds: the medians are of more rounds."""
    print("\n## Small members on threads (files of about 1 KB)\n")
    tree_name = "small1000"
    tree = os.path.join(scratch, tree_name)
    if not os.path.isdir(tree):
        os.makedirs(tree)
        small_files_filler(1000)(tree)
    small = archive_of_tree(scratch, "small", small_files_filler(SMALL_MEMBERS, os.path.join(scratch, "small-whole.dat")))
    one = os.path.join(scratch, "small1000-1.lzh")
    many = os.path.join(scratch, "small1000-n.lzh")
    out_dir = os.path.join(scratch, "out")
    fresh_out_dir = out_dir_emptier(out_dir, sync=False)

    def remove(path):
        def step():
            if os.path.exists(path):
                os.remove(path)
        return step
    rounds = 4 * RUNS
    rows = []
    results = median_runs([([ZORV, "aq", "--threads=1", one, tree_name], scratch, remove(one), None),
                           ([ZORV, "aq", many, tree_name], scratch, remove(many), None),
                           ([ZORV, "aq", "--threads=2", many, tree_name], scratch, remove(many), None)],
                          rounds=rounds)
    rows.append(("a of 1000", results))
    os.remove(many)
    results = median_runs([([ZORV, "tq", "--threads=1", one], scratch, None, None),
                           ([ZORV, "tq", one], scratch, None, None),
                           ([ZORV, "tq", "--threads=2", one], scratch, None, None)], rounds=rounds)
    rows.append(("t of 1000", results))
    os.makedirs(out_dir, exist_ok=True)
    results = median_runs([([ZORV, "xfq", "--threads=1", one], out_dir, fresh_out_dir, None),
                           ([ZORV, "xfq", one], out_dir, fresh_out_dir, None),
                           ([ZORV, "xfq", "--threads=2", one], out_dir, fresh_out_dir, None)], rounds=rounds)
    rows.append(("x of 1000", results))
    shutil.rmtree(out_dir, ignore_errors=True)
    results = median_runs([([ZORV, "tq", "--threads=1", small], scratch, None, None),
                           ([ZORV, "tq", small], scratch, None, None),
                           ([ZORV, "tq", "--threads=2", small], scratch, None, None)])
    rows.append((f"t of {SMALL_MEMBERS}", results))
    print("| command | --threads=1 (s) | all threads (s) | ratio | --threads=2 (s) | ratio |")
    print("|---|---|---|---|---|---|")
    for name, ((one_wall, _, _), (many_wall, _, _), (two_wall, _, _)) in rows:
        print(f"| {name} | {one_wall:.4f} | {many_wall:.4f} | {one_wall / many_wall:.2f} | {two_wall:.4f} | "
              f"{one_wall / two_wall:.2f} |")
        if name.endswith(" 1000"):
            verdicts.append((f"{name} small members on all threads no slower than --threads=1",
                             many_wall <= one_wall, f"{one_wall / many_wall:.2f}x"))
    one_wall, many_wall = rows[-1][1][0][0], rows[-1][1][1][0]
    verdicts.append((f"t of {SMALL_MEMBERS} small members on all threads at least 3x --threads=1",
                     one_wall / many_wall >= 3.0, f"{one_wall / many_wall:.2f}x"))
    os.remove(one)


def libdeflate_figure(scratch, inputs, archives, verdicts):
    """zorv p of the large members into /dev/null against libdeflate-gunzip -c
    of the same data as a gzip -6 file, on one core; the literal-heavy input
    (skewed) is made here, with its archives."""
    print("\n## One core on large members: zorv p against libdeflate-gunzip -c (MB/s of original data)\n")
    if not have("libdeflate-gunzip"):
        print("libdeflate-gunzip is not installed (Debian's libdeflate-tools)")
        return 0
    threads = one_thread()
    inputs = dict(inputs)
    archives = dict(archives)
    inputs["skewed"] = os.path.join(scratch, "skewed.dat")
    if not os.path.exists(inputs["skewed"]):
        make_skewed(inputs["skewed"])
    for m in METHODS:
        arc = os.path.join(scratch, f"skewed-lh{m}.lzh")
        if not os.path.exists(arc):
            run([ZORV, f"aqo{m}", arc, os.path.basename(inputs["skewed"])], cwd=scratch)
        archives[("skewed", m)] = arc
    print("| input | zorv p -lh5- | zorv p -lh6- | zorv p -lh7- | libdeflate-gunzip -c | least ratio |")
    print("|---|---|---|---|---|---|")
    peak = 0
    for name in ("text", "source", "binary", "skewed"):
        size = os.path.getsize(inputs[name])
        gz = os.path.join(scratch, f"{name}-libdeflate.gz")
        if not os.path.exists(gz):
            with open(gz, "wb") as f:
                subprocess.run(["gzip", "-6", "-c", inputs[name]], stdout=f, check=True)
        commands = [([ZORV, "pq"] + threads + [archives[(name, m)]], scratch, None, None) for m in METHODS]
        commands.append((["libdeflate-gunzip", "-c", gz], scratch, None, None))
        results = median_runs(commands)
        peak = max([peak] + [rss for _, _, rss in results[:len(METHODS)]])
        rates = [rate(size, wall) for wall, _, _ in results]
        ratios = [r / rates[-1] for r in rates[:-1]]
        print(f"| {name} | " + " | ".join(f"{r:.1f}" for r in rates) + f" | {min(ratios):.2f} |")
        for m, ratio in zip(METHODS, ratios):
            verdicts.append((f"p of {name} -lh{m}- at least 1.2x libdeflate-gunzip -c", ratio >= 1.2,
                             f"{ratio:.2f}x"))
    return peak


# The module's side of the Python figure: the member of an archive read
# through open() into a buffer, or an archive of one file written; and what
# both do before they code (the interpreter's start, the import, the
# archive's listing), which is taken off their times.
PYTHON_READ = """
import sys, zorv
with zorv.LzhFile(sys.argv[1], threads=1) as archive, archive.open(archive.namelist()[0]) as member:
    buffer = bytearray(1 << 20)
    while member.readinto(buffer):
        pass
"""
PYTHON_WRITE = """
import sys, zorv
with zorv.LzhFile(sys.argv[1], "w", method=sys.argv[3], threads=1) as archive:
    archive.write(sys.argv[2])
"""
PYTHON_START = """
import sys, zorv
with zorv.LzhFile(sys.argv[1], threads=1) as archive:
    archive.namelist()
"""


def python_argv(script, *arguments):
    # The interpreter with the module of the build first on its path.
    return ["env", f"PYTHONPATH={PYTHON_PATH}", PYTHON, "-c", script, *arguments]


def large_member_rows(scratch, inputs, archives, verdicts, who, columns, read_argv, write_argv, start_argv,
                      tolerance):
    """The rows of a large member read and written by `who` against the
    program doing the same on one thread: zorv p into /dev/null, and zorv a
    of the one file. write_argv is None where `who` does not write yet;
    start_argv, when given, is a run whose time is taken off each of `who`'s
    (an interpreter's start). Returns the peak memory of zorv p."""
    threads = one_thread()
    print(f"| input | method | zorv p | {columns[0]} | ratio | zorv a | {columns[1]} | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    peak = 0
    for name in ("text", "binary"):
        path = inputs[name]
        size = os.path.getsize(path)
        for m in METHODS:
            arc = archives[(name, m)]
            out = os.path.join(scratch, f"large-member-written-lh{m}.lzh")

            def remove(out=out):
                if os.path.exists(out):
                    os.remove(out)
            commands = [(start_argv(arc), scratch, None, None)] if start_argv else []
            commands += [([ZORV, "pq"] + threads + [arc], scratch, None, None),
                         (read_argv(arc), scratch, None, None)]
            if write_argv:
                commands += [([ZORV, f"aqo{m}"] + threads + [out, os.path.basename(path)], scratch, remove, None),
                             (write_argv(out, os.path.basename(path), f"-lh{m}-"), scratch, remove, None)]
            results = median_runs(commands)
            remove()
            start = results.pop(0)[0] if start_argv else 0
            peak = max(peak, results[0][2])
            walls = [wall - start * (i % 2) for i, (wall, _, _) in enumerate(results)]
            rates = [rate(size, max(wall, 1e-9)) for wall in walls]
            row = [name, f"-lh{m}-"]
            for verb, program, offset in (("reads", "zorv p", 0), ("writes", "zorv a", 2)):
                if offset >= len(rates):
                    row += ["-", f"(the {who} does not write yet)", "-"]
                    continue
                ratio = rates[offset + 1] / rates[offset]
                row += [f"{rates[offset]:.1f}", f"{rates[offset + 1]:.1f}", f"{ratio:.2f}"]
                verdicts.append((f"the {who} {verb} {name} -lh{m}- within {tolerance}% of {program}",
                                 ratio >= 1 - tolerance / 100, f"{ratio:.2f}x"))
            print("| " + " | ".join(row) + " |")
    return peak


def python_figure(scratch, inputs, archives, verdicts):
    """A large member read and written through the Python module, against
    the program. The module's times are those of its runs less that of a run
    which starts the interpreter, imports the module and lists the archive."""
    print("\n## The Python module on a large member, against the program (MB/s of original data, one thread)\n")
    if subprocess.run(python_argv("import zorv"), capture_output=True).returncode != 0:
        print(f"the module is not built (no zorv for {PYTHON} in {PYTHON_PATH})")
        return 0
    probe = "import io, zorv\nwith zorv.LzhFile(io.BytesIO(), 'w'): pass"
    writing = subprocess.run(python_argv(probe), capture_output=True).returncode == 0
    return large_member_rows(scratch, inputs, archives, verdicts, "module", ("module open().readinto", "module write()"),
                             lambda arc: python_argv(PYTHON_READ, arc),
                             (lambda out, file, method: python_argv(PYTHON_WRITE, out, file, method)) if writing else None,
                             lambda arc: python_argv(PYTHON_START, arc), 10)


LIBRARY_BENCH = os.path.join(os.path.dirname(ZORV), "zorv_bench_library")


def library_figure(scratch, inputs, archives, verdicts):
    """A large member read and written through the C library's callbacks
    (bench/library_member.c), against the program."""
    print("\n## The library on a large member through callbacks, against the program (MB/s of original data, "
          "one thread)\n")
    if not os.access(LIBRARY_BENCH, os.X_OK):
        print(f"the library's benchmark program is not built ({LIBRARY_BENCH})")
        return
    probe_out = os.path.join(scratch, "library-probe.lzh")
    writing = subprocess.run([LIBRARY_BENCH, "write", probe_out, inputs["text"], "-lh0-"], cwd=scratch,
                             capture_output=True).returncode == 0
    if os.path.exists(probe_out):
        os.remove(probe_out)
    large_member_rows(scratch, inputs, archives, verdicts, "library", ("library read", "library write"),
                      lambda arc: [LIBRARY_BENCH, "read", arc],
                      (lambda out, file, method: [LIBRARY_BENCH, "write", out, file, method]) if writing else None,
                      None, 5)


def archives_of(scratch, inputs, names):
    """The archives of the inputs of those names in each method, made where
    the scratch directory lacks them: by (name, method digit)."""
    archives = {}
    for name in names:
        for m in METHODS:
            arc = os.path.join(scratch, f"{name}-lh{m}.lzh")
            if not os.path.exists(arc):
                run([ZORV, f"aqo{m}", arc, os.path.basename(inputs[name])], cwd=scratch)
            archives[(name, m)] = arc
    return archives


def peer_size(scratch, name, path, label, argv_of):
    """The size of a peer's output for an input, made once and kept in the
    scratch directory (the slowest peers take minutes on 100 MB)."""
    record = os.path.join(scratch, f"{name}-{label}.size")
    if os.path.exists(record):
        with open(record) as f:
            return int(f.read())
    out = os.path.join(scratch, f"{name}-{label}.out")
    if os.path.exists(out):
        os.remove(out)
    argv, to_stdout = argv_of(path, out)
    if to_stdout:
        with open(out, "wb") as f:
            subprocess.run(argv, stdout=f, stderr=subprocess.DEVNULL, check=True, cwd=scratch)
    else:
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=scratch)
    size = os.path.getsize(out)
    os.remove(out)
    with open(record, "w") as f:
        f.write(str(size))
    return size


BEST_PEERS = [
    ("gzip -9", "gzip9", lambda p, o: (["gzip", "-9", "-c", p], True)),
    ("libdeflate-gzip -12", "libdeflate12", lambda p, o: (["libdeflate-gzip", "-12", "-c", p], True)),
    ("zopfli", "zopfli", lambda p, o: (["zopfli", "-c", p], True)),
    ("7zz -tzip -mm=Deflate64 -mx9", "deflate64", lambda p, o: (["7zz", "a", "-tzip", "-mm=Deflate64", "-mx9", o, p],
                                                                 False)),
]


def add_run(program, m, best, threads, arc, path, scratch):
    """A command of median_runs: program adds path to a new archive arc by
    method m, with --best when best."""
    def remove():
        if os.path.exists(arc):
            os.remove(arc)
    return ([program, f"aqo{m}"] + (["--best"] if best else []) + threads + [arc, os.path.basename(path)], scratch,
            remove, None)


def best_figure(scratch, inputs, verdicts):
    """--best (the optimal parser) against each method without it, on text,
    source and binary: sizes, and the speed of --best per core (input bytes
    over the processor time of a run on one thread); then the sizes against
    the deflate coders that parse optimally and gzip -9."""
    print("\n## --best: optimal parsing (sizes in bytes; speed in MB/s of input per core)\n")
    names = ("text", "source", "binary")
    threads = one_thread()
    print("| input | method | without --best | with --best | smaller by | --best MB/s per core | without, MB/s per core |")
    print("|---|---|---|---|---|---|---|")
    sizes = {}
    slowest = None
    for name in names:
        path = inputs[name]
        size = os.path.getsize(path)
        commands, outputs = [], []
        for m in METHODS:
            for best in (False, True):
                arc = os.path.join(scratch, f"{name}-lh{m}{'-best' if best else '-plain'}.lzh")
                outputs.append(arc)
                commands.append(add_run(ZORV, m, best, threads, arc, path, scratch))
        results = median_runs(commands)
        for i, m in enumerate(METHODS):
            plain, best = os.path.getsize(outputs[2 * i]), os.path.getsize(outputs[2 * i + 1])
            sizes[(name, m)] = (plain, best)
            best_rate = rate(size, results[2 * i + 1][1])
            slowest = best_rate if slowest is None else min(slowest, best_rate)
            print(f"| {name} | -lh{m}- | {plain} | {best} | {100 * (1 - best / plain):.2f} % | {best_rate:.2f} | "
                  f"{rate(size, results[2 * i][1]):.1f} |")
            verdicts.append((f"--best {name} -lh{m}- at least 3 % smaller than without", best <= 0.97 * plain,
                             f"{100 * (1 - best / plain):.2f} %"))
        for out in outputs:
            os.remove(out)
    for m in METHODS:
        plain = sum(sizes[(n, m)][0] for n in names)
        best = sum(sizes[(n, m)][1] for n in names)
        print(f"\n-lh{m}- over the three inputs: {plain} without --best, {best} with it, "
              f"{100 * (1 - best / plain):.2f} % smaller")
        verdicts.append((f"--best -lh{m}- over text, source and binary at least 4 % smaller than without",
                         best <= 0.96 * plain, f"{100 * (1 - best / plain):.2f} %"))
    verdicts.append(("--best at least 5 MB/s per core", slowest >= 5.0, f"slowest {slowest:.2f} MB/s"))

    print("\nSizes against the deflate coders (each peer's size as % of zorv -lh7- --best; a larger figure is a "
          "larger output):\n")
    peers = [peer for peer in BEST_PEERS if have(peer[2]("x", "y")[0][0])]
    print("| input | zorv -lh7- | zorv -lh7- --best | " + " | ".join(label for label, _, _ in peers) + " |")
    print("|---|---|---|" + "---|" * len(peers))
    for name in names:
        plain, best = sizes[(name, "7")]
        row = [str(plain) + f" ({100 * plain / best:.1f})", str(best)]
        for label, key, argv_of in peers:
            peer = peer_size(scratch, name, inputs[name], key, argv_of)
            row.append(f"{peer} ({100 * peer / best:.1f})")
        print(f"| {name} | " + " | ".join(row) + " |")


def chunks_figure(scratch, inputs, verdicts):
    """Members coded in chunks (every input is far above the 4 MiB from which
    zorv codes a member in chunks of 1 MiB) against the same members coded as
    one stream by ZORV_ONE_STREAM, a zorv of the commit before: the sizes by
    each method with and without --best, and the time of a run on one thread
    (the median of the runs without --best, one run with it)."""
    print("\n## Large members in chunks against one stream (sizes in bytes, times in s on one thread)\n")
    one_stream = os.environ.get("ZORV_ONE_STREAM")
    if not one_stream or not os.access(one_stream, os.X_OK):
        print("ZORV_ONE_STREAM (a zorv from before the chunks) is not given: no figure.")
        return
    one_stream = os.path.abspath(one_stream)
    threads = one_thread()
    print("| input | method | one stream | in chunks | larger by | one stream (s) | in chunks (s) |")
    print("|---|---|---|---|---|---|---|")
    worst = {}
    for best in (False, True):
        for name in ("text", "source", "binary"):
            path = inputs[name]
            for m in METHODS:
                commands, outputs = [], []
                for label, program in (("one", one_stream), ("chunks", ZORV)):
                    arc = os.path.join(scratch, f"{name}-lh{m}-{label}{'-best' if best else ''}.lzh")
                    outputs.append(arc)
                    commands.append(add_run(program, m, best, threads, arc, path, scratch))
                results = median_runs(commands, rounds=1 if best else None)
                one, chunks = (os.path.getsize(out) for out in outputs)
                loss = 100 * (chunks - one) / one
                method = f"-lh{m}-" + (" --best" if best else "")
                worst[best] = max(worst.get(best, loss), loss)
                print(f"| {name} | {method} | {one} | {chunks} | {loss:.3f} % | {results[0][0]:.2f} | "
                      f"{results[1][0]:.2f} |")
                verdicts.append((f"chunks of {name} {method} under 0.5 % larger than one stream", loss < 0.5,
                                 f"{loss:.3f} %"))
                for out in outputs:
                    os.remove(out)
    print(f"\nThe most that chunks cost: {worst[False]:.3f} % without --best, {worst[True]:.3f} % with it.")


def print_verdicts(verdicts):
    print("\n## Targets\n")
    for text, met, figure in verdicts:
        print(f"- {'met' if met else 'NOT met'}: {text} ({figure})")


def main():
    if not os.access(ZORV, os.X_OK):
        sys.exit(f"zorv binary not found at {ZORV}")
    scratch = os.path.abspath(os.environ.get("ZORV_BENCH_DIR") or tempfile.mkdtemp(prefix="zorv-bench-"))
    os.makedirs(scratch, exist_ok=True)
    if sys.argv[1:] == ["directories"]:
        verdicts = []
        directories_figure(scratch, verdicts)
        print_verdicts(verdicts)
        return
    if sys.argv[1:] == ["small"]:
        verdicts = []
        small_members_figure(scratch, verdicts)
        print_verdicts(verdicts)
        return
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "log", "-1",
                             "--format=%h %s"], capture_output=True, text=True).stdout.strip()
    print(f"# zorv benchmark: {SIZE // MB} MB per input, median of {RUNS} runs taken in turn, scratch {scratch}")
    print(f"commit {commit or 'unknown'}; {os.cpu_count()} processors; load average at the start "
          + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    verdicts = []
    if sys.argv[1:] == ["parallel"]:
        parallel_figure(scratch, verdicts)
        print_verdicts(verdicts)
        return
    if sys.argv[1:] == ["threads"]:
        small_threads_figure(scratch, verdicts)
        print_verdicts(verdicts)
        return
    if sys.argv[1:] == ["best"]:
        inputs = make_inputs(scratch)
        best_figure(scratch, inputs, verdicts)
        print_verdicts(verdicts)
        return
    if sys.argv[1:] == ["chunks"]:
        inputs = make_inputs(scratch)
        chunks_figure(scratch, inputs, verdicts)
        print_verdicts(verdicts)
        return
    if sys.argv[1:] == ["libdeflate"]:
        inputs = make_inputs(scratch)
        archives = archives_of(scratch, inputs, ("text", "source", "binary"))
        libdeflate_figure(scratch, inputs, archives, verdicts)
        print_verdicts(verdicts)
        return
    if sys.argv[1:] == ["library"]:
        inputs = make_inputs(scratch)
        library_figure(scratch, inputs, archives_of(scratch, inputs, ("text", "binary")), verdicts)
        print_verdicts(verdicts)
        return
    if sys.argv[1:] == ["python"]:
        inputs = make_inputs(scratch)
        python_figure(scratch, inputs, archives_of(scratch, inputs, ("text", "binary")), verdicts)
        print_verdicts(verdicts)
        return
    if os.environ.get("ZORV_BENCH_ONLY") == "scan":
        scan_figure(scratch, verdicts)
        print_verdicts(verdicts)
        return
    inputs = make_inputs(scratch)
    peak_zorv = 0

    # One core against gzip's one: a large member takes every core otherwise
    # (its chunks), which the parallel figure measures.
    print("\n## Compression (MB/s of input, one thread; size as % of input)\n")
    print("| input | zorv -lh5- | zorv -lh6- | zorv -lh7- | gzip -6 | gzip -9 | sizes lh5/lh6/lh7/gz6/gz9 |")
    print("|---|---|---|---|---|---|---|")
    archives = {}
    for name, path in inputs.items():
        size = os.path.getsize(path)
        commands, outputs = [], []
        for m in METHODS:
            arc = os.path.join(scratch, f"{name}-lh{m}.lzh")

            def remove(arc=arc):
                if os.path.exists(arc):
                    os.remove(arc)
            archives[(name, m)] = arc
            outputs.append(arc)
            commands.append(([ZORV, f"aqo{m}"] + one_thread() + [arc, os.path.basename(path)], scratch, remove, None))
        for level in ("6", "9"):
            out = os.path.join(scratch, f"{name}-{level}.gz")
            outputs.append(out)
            commands.append((["gzip", f"-{level}", "-c", path], scratch, None, out))
        results = median_runs(commands)
        for _, _, rss in results[:len(METHODS)]:
            peak_zorv = max(peak_zorv, rss)
        speed = dict(zip(METHODS + ["gz6", "gz9"], (rate(size, wall) for wall, _, _ in results)))
        sizes = [os.path.getsize(out) for out in outputs]
        row = [f"{speed[k]:.1f}" for k in METHODS + ["gz6", "gz9"]]
        print(f"| {name} | " + " | ".join(row) + " | " + "/".join(f"{100 * s / size:.1f}" for s in sizes) + " |")
        verdicts.append((f"compression {name}: -lh5- at least gzip -6", speed["5"] >= speed["gz6"],
                         f"{speed['5'] / speed['gz6']:.2f}x"))
        verdicts.append((f"compression {name}: -lh7- at least gzip -9", speed["7"] >= speed["gz9"],
                         f"{speed['7'] / speed['gz9']:.2f}x"))
        for out in outputs[len(METHODS):]:
            os.remove(out)

    print("\n## Expansion (MB/s of original data)\n")
    print("Each program in three modes, against zorv in the same mode: testing (nothing written),")
    print("to standard output (here /dev/null), and to files (each run into an empty directory).")
    print("The verdict takes the least of the three ratios of zorv to the fastest peer in that mode.")
    print("The programs of one mode run in turn, round after round.\n")
    out_dir = os.path.join(scratch, "out")

    fresh_out_dir = out_dir_emptier(out_dir)
    modes = [
        ("test", lambda a: [ZORV, "tq", a], [("7zz t", lambda a: ["7zz", "t", a])]),
        ("stdout", lambda a: [ZORV, "pq", a],
         [("bsdtar -xOf", lambda a: ["bsdtar", "-xOf", a]), ("unar -o -", lambda a: ["unar", "-q", "-o", "-", a])]),
        ("files", lambda a: [ZORV, "xfq", a],
         [("bsdtar -xf", lambda a: ["bsdtar", "-xf", a]), ("7zz x", lambda a: ["7zz", "x", "-y", a]),
          ("unar", lambda a: ["unar", "-q", "-f", "-D", a])]),
    ]
    modes = [(m, z, [p for p in peers if have(p[1]("x")[0])]) for m, z, peers in modes]
    header = ["archive"]
    for mode, _, peers in modes:
        header += [f"zorv ({mode})"] + [p[0] for p in peers] + [f"ratio ({mode})"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for (name, m), arc in archives.items():
        size = os.path.getsize(inputs[name])
        row = [f"{name} -lh{m}-"]
        ratios = []
        for mode, zorv_argv, peers in modes:
            os.makedirs(out_dir, exist_ok=True)
            results = median_runs([(argv, out_dir, fresh_out_dir, None) for argv in
                                   [zorv_argv(arc)] + [peer_argv(arc) for _, peer_argv in peers]])
            peak_zorv = max(peak_zorv, results[0][2])
            zorv_rate = rate(size, results[0][0])
            peer_rates = [rate(size, wall) for wall, _, _ in results[1:]]
            fastest = max(peer_rates) if peer_rates else 0
            ratio = zorv_rate / fastest if fastest else float("inf")
            ratios.append(ratio)
            row += [f"{zorv_rate:.1f}"] + [f"{r:.1f}" for r in peer_rates] + [f"{ratio:.2f}"]
            shutil.rmtree(out_dir, ignore_errors=True)
        print("| " + " | ".join(row) + " |")
        worst = min(ratios)
        verdicts.append((f"expansion {name} -lh{m}-: at least 2x the fastest peer in each mode", worst >= 2.0,
                         "least ratio " + f"{worst:.2f}x (test/stdout/files " + "/".join(f"{r:.2f}" for r in ratios)
                         + ")"))

    print(f"\n## Listing an archive of {MEMBERS} members\n")

    def fill(tree):
        for i in range(MEMBERS):
            with open(os.path.join(tree, f"f{i:06d}"), "w") as f:
                f.write(str(i))
    many = archive_of_tree(scratch, "many", fill)
    l_wall, l_cpu, l_rss = median_run([ZORV, "l", many])
    print(f"wall {l_wall:.3f} s, cpu {l_cpu:.3f} s, peak {l_rss / 1024:.1f} MiB")
    verdicts.append(("listing 100,000 members under 1 s of CPU", l_cpu < 1.0, f"{l_cpu:.3f} s"))

    peak_zorv = max(peak_zorv, small_members_figure(scratch, verdicts))
    peak_zorv = max(peak_zorv, libdeflate_figure(scratch, inputs, archives, verdicts))

    peak_zorv = max(peak_zorv, scan_figure(scratch, verdicts))
    library_figure(scratch, inputs, archives, verdicts)
    python_figure(scratch, inputs, archives, verdicts)
    best_figure(scratch, inputs, verdicts)
    chunks_figure(scratch, inputs, verdicts)

    print(f"\n## Peak memory\n\nlargest resident set of any zorv run above: {peak_zorv / 1024:.1f} MiB")
    verdicts.append(("peak memory below 8 MB", peak_zorv * 1024 < 8 * MB, f"{peak_zorv / 1024:.1f} MiB"))

    directories_figure(scratch, verdicts)
    parallel_figure(scratch, verdicts)
    small_threads_figure(scratch, verdicts)
    print_verdicts(verdicts)


if __name__ == "__main__":
    main()
