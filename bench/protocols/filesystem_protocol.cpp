// The filesystems protocol: colour-transfer where copying is cheapest, on loop-mounted XFS (with
// reflink) and btrfs, whose cp shares the target's blocks; for five kinds of source (small
// sparse discs, one band of rows, discs everywhere, and discs over a thousandth and over a
// quarter of the pixels),
// against `cat S >/dev/null && cp --reflink=always T O` and `--reflink=never`, with the output's
// shared blocks against the blocks that could be shared, and beside them each file system's own
// overlap floor (the overlap_floor program run there) and the replay floor: a clone of the target
// and the blocks that the run wrote (its output's unshared extents), written again in offset
// order from one thread. And the floors of the file system the data lies on: one
// thread writing the output's size into a new, allocated file, and the overlap floor.
#include "file_blocks.h"
#include "pairs.h"
#include "process.h"
#include "protocols.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room for a pair of 100 megapixels and its outputs; sparse images, so they cost what they hold.
constexpr const char* image_size = "3G";

// One thread writing `bytes` into a new file whose blocks are allocated first, as colour-transfer
// writes a new output: the least that writing the output costs. Seconds, or -1.
double write_floor(const std::string& path, uint64_t bytes) {
    std::vector<char> block(1 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0;
    for (uint64_t done = 0; done < bytes && ok; done += block.size()) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
        ok = pwrite(fd, block.data(), part, static_cast<off_t>(done)) == static_cast<ssize_t>(part);
    }
    ok = close(fd) == 0 && ok;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(path.c_str());
    return ok ? seconds : -1;
}

// A clone of `target` at `path`, and the extents `written` of `output` (those colour-transfer
// wrote, sharing nothing) written into it in offset order from one thread, from a buffer read
// before the clock starts: the least that writing the run's own blocks costs. Seconds, or -1.
double replay_floor(const std::string& path, const std::string& target, const std::string& output,
                    const std::vector<std::pair<uint64_t, uint64_t>>& written) {
    const int from = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    const int cloned = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t largest = 0;
    for (const auto& extent : written)
        largest = std::max(largest, extent.second);
    std::vector<char> bytes(std::max<uint64_t>(largest, 1));
    bool ok = from >= 0 && cloned >= 0;
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = ok && fd >= 0 && ioctl(fd, FICLONE, cloned) == 0;
    for (const auto& [offset, length] : written) {
        if (!ok)
            break;
        // The bytes themselves do not count: they are the output's, read while the clock runs,
        // from memory (the run has just written them).
        ok = pread(from, bytes.data(), length, static_cast<off_t>(offset)) ==
                 static_cast<ssize_t>(length) &&
             pwrite(fd, bytes.data(), length, static_cast<off_t>(offset)) ==
                 static_cast<ssize_t>(length);
    }
    ok = fd >= 0 && close(fd) == 0 && ok;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (from >= 0)
        close(from);
    if (cloned >= 0)
        close(cloned);
    std::remove(path.c_str());
    return ok ? seconds : -1;
}

// The size of the pair's target, which the output repeats.
uint64_t pair_file_bytes(const Pair& pair) {
    struct stat status {};
    return stat(pair.target.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

std::vector<std::string> copy_limit(const std::string& reflink, const Pair& pair,
                                    const std::string& output) {
    return {
        "sh",  "-c",        "cat \"$1\" >/dev/null && cp --reflink=" + reflink + " \"$2\" \"$3\"",
        "sh",  pair.source, pair.target,
        output};
}

// The runs on one mounted file system: each kind of source, the three commands interleaved.
bool on_file_system(const std::string& name, const std::string& mount, const Tool& transfer,
                    const Tool& overlap, const Settings& settings) {
    bool all_ok = true;
    struct Source {
        const char* name;
        const char* kind; // make_pair's
        double coverage;
    };
    for (const Source& source :
         {Source{"sparse", "sparse", -1}, Source{"band", "band", -1}, Source{"discs", "discs", -1},
          Source{"thin", "discs", 0.001}, Source{"dense", "discs", 0.24}}) {
        Pair pair;
        if (!write_pair(mount, settings.filesystem_megapixels, 24, &pair, source.kind,
                        source.coverage))
            return false;
        const std::string output = pair.stem + "_out.bmp";
        const std::vector<std::vector<std::string>> commands = {
            copy_limit("always", pair, output), copy_limit("never", pair, output),
            overlap.command(overlap, pair.source, pair.target, output),
            transfer.command(transfer, pair.source, pair.target, output)};
        std::vector<std::vector<double>> seconds(commands.size());
        std::vector<double> replayed;
        for (int round = 0; round <= settings.repetitions; ++round) {
            for (size_t c = 0; c < commands.size(); ++c) {
                std::remove(output.c_str());
                // Untimed: the last run's output, removed with its blocks still being written
                // and freed, slowed the next run on btrfs by up to three times, and the runs
                // come in one order. Each starts from a file system with nothing left to write.
                sync();
                const Measurement measured = run(commands[c], Placement::unpinned);
                all_ok = all_ok && measured.ok;
                if (round != 0) // the first round is untimed
                    seconds[c].push_back(measured.seconds);
            }
            // The blocks that colour-transfer wrote, the last command, where its output is a
            // clone of the target, most of whose blocks it shares; none where it wrote a new
            // file, which shares only the whole blocks that the kernel copied.
            const auto written = unshared_extents(output);
            uint64_t written_bytes = 0;
            for (const auto& extent : written)
                written_bytes += extent.second;
            sync();
            const bool cloned = written_bytes < pair_file_bytes(pair) / 2;
            const double replay_seconds =
                cloned ? replay_floor(pair.stem + "_replay.bmp", pair.target, output, written) : 0;
            all_ok = all_ok && replay_seconds >= 0;
            if (round != 0)
                replayed.push_back(replay_seconds);
        }
        const uint64_t shareable = equal_blocks(output, pair.target);
        const uint64_t shared = shared_blocks(output);
        const double reflink = median(seconds[0]);
        const double floor = median(seconds[2]);
        const double transferred = median(seconds[3]);
        const double replay = median(replayed);
        std::printf(
            "%-7s %-7s %6.1f %12.3f %12.3f %12.3f %10.3f %14.3f %9.2f %9.2f %9.2f %10llu %10llu\n",
            name.c_str(), source.name, pair.megapixels, reflink, median(seconds[1]), floor, replay,
            transferred, reflink > 0 ? transferred / reflink : 0.0,
            floor > 0 ? transferred / floor : 0.0, replay > 0 ? transferred / replay : 0.0,
            static_cast<unsigned long long>(shared), static_cast<unsigned long long>(shareable));
        std::fflush(stdout);
        std::remove(output.c_str());
        remove_pair(pair);
    }
    return all_ok;
}

} // namespace

bool run_filesystems(const Settings& settings, const std::vector<Tool>& tools,
                     std::vector<Figure>*) {
    const Tool& transfer = *find_tool(tools, "colour-transfer");
    const Tool* overlap = find_tool(tools, "overlap floor");
    if (overlap == nullptr) {
        std::printf("\nfilesystems skipped: the overlap floor is built for Linux only\n");
        return true;
    }
    std::printf("\nfilesystems: a new output each run, the commands in turn, median of the "
                "repetitions; x reflink is to cat S && cp --reflink=always T O, x overlap to the "
                "overlap floor there, x replay to the replay floor (a clone of T and the blocks "
                "colour-transfer wrote, written from one thread in offset order; 0 where it "
                "wrote a new file)\n%-7s %-7s %6s %12s %12s %12s %10s %14s %9s %9s %9s %10s "
                "%10s\n",
                "system", "source", "MP", "reflink s", "copy s", "overlap s", "replay s",
                "colour-transfer", "x reflink", "x overlap", "x replay", "shared", "shareable");
    bool all_ok = true;
    if (geteuid() != 0) {
        std::printf("XFS and btrfs skipped: mounting their images needs root\n");
    } else {
        for (const char* name : {"xfs", "btrfs"}) {
            const std::string image = settings.directory + "/" + name + ".img";
            const std::string mount = settings.directory + "/" + name + "-mount";
            const std::string make =
                std::string(name) == "xfs" ? "mkfs.xfs -q -m reflink=1" : "mkfs.btrfs -q";
            if (!command_works("rm -f '" + image + "' && truncate -s " + image_size + " '" + image +
                               "' && " + make + " '" + image + "' && mkdir -p '" + mount +
                               "' && mount -o loop '" + image + "' '" + mount + "'")) {
                std::printf("%s skipped: cannot make and mount its image here (apt-get install "
                            "xfsprogs btrfs-progs; loop devices)\n",
                            name);
                std::remove(image.c_str());
                continue;
            }
            all_ok = on_file_system(name, mount, transfer, *overlap, settings) && all_ok;
            command_works("umount '" + mount + "'");
            command_works("rm -rf '" + image + "' '" + mount + "'");
        }
    }
    // The floors, beside a warm run of colour-transfer in the data's own file system.
    Pair pair;
    if (!write_pair(settings.directory, settings.filesystem_megapixels, 24, &pair))
        return false;
    const std::string output = pair.stem + "_out.bmp";
    const auto command = transfer.command(transfer, pair.source, pair.target, output);
    const auto overlap_command = overlap->command(*overlap, pair.source, pair.target, output);
    std::vector<double> floor;
    std::vector<double> overlap_floor;
    std::vector<double> transferred;
    for (int round = 0; round <= settings.repetitions; ++round) {
        std::remove(output.c_str());
        const Measurement measured = run(command, Placement::unpinned);
        std::remove(output.c_str());
        const Measurement overlapped = run(overlap_command, Placement::unpinned);
        all_ok = all_ok && measured.ok && overlapped.ok;
        const uint64_t bytes = (uint64_t{24} * pair.width + 31) / 32 * 4 * pair.height + 54;
        const double floor_seconds = write_floor(pair.stem + "_floor.bin", bytes);
        all_ok = all_ok && floor_seconds >= 0;
        if (round != 0) {
            transferred.push_back(measured.seconds);
            overlap_floor.push_back(overlapped.seconds);
            floor.push_back(floor_seconds);
        }
    }
    std::printf("write floor of %s (one thread, a new allocated file): %.3f s; overlap floor: "
                "%.3f s; colour-transfer, a new output: %.3f s, %.2f x the write floor, %.2f x "
                "the overlap floor\n",
                settings.directory.c_str(), median(floor), median(overlap_floor),
                median(transferred), median(transferred) / median(floor),
                median(transferred) / median(overlap_floor));
    std::remove(output.c_str());
    remove_pair(pair);
    return all_ok;
}
