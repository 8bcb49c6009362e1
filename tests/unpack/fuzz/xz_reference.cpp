/*
 * Decodes .xz streams with a Python script that runs as a child process and is kept for later
 * calls. reference_decode starts it on first use, writes a request to one pipe and reads the
 * answer from another, through helpers that finish partial transfers. Requests and answers
 * alternate on the same pipes, so each answer must be read to its end before the next request, and
 * calls must not overlap.
 */
#include "xz_reference.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace xz_fuzz {

namespace {

// Both stay -1 until a start succeeds, so a failed start is tried again on the next call.
struct reference_process {
    int to = -1;    // its requests
    int from = -1;  // its answers
};

bool start(reference_process& p)
{
    int requests[2];
    int answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, requests[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 1);
    // If the child kept its copy of the request pipe's write end, it would not see end of input
    // when the parent goes away.
    posix_spawn_file_actions_addclose(&actions, requests[1]);
    posix_spawn_file_actions_addclose(&actions, answers[0]);
    char python[] = "/usr/bin/python3";
    char script[] = KORVA_XZ_REFERENCE;
    char* argv[] = {python, script, nullptr};
    pid_t pid;
    const int spawned = posix_spawn(&pid, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; otherwise its own copies would keep the pipes open and
    // hide the child's death.
    close(requests[0]);
    close(answers[1]);
    if (spawned != 0) {
        close(requests[1]);
        close(answers[0]);
        return false;
    }
    // A reference that has gone away must show as a failed write, not end the fuzzer.
    std::signal(SIGPIPE, SIG_IGN);
    p.to = requests[1];
    p.from = answers[0];
    return true;
}

// Runs `step` (a read or a write of what is left from an offset) until n bytes have gone
// through, over partial transfers and over the interruptions of libFuzzer's timer signals.
template <typename Step>
bool transfer(size_t n, Step step)
{
    for (size_t at = 0; at < n;) {
        const ssize_t done = step(at, n - at);
        if (done < 0 && errno == EINTR)
            continue;
        // A read of 0 means that the other side has closed its end. With n at 0 the loop does not
        // run, so empty data succeeds.
        if (done <= 0)
            return false;
        at += static_cast<size_t>(done);
    }
    return true;
}

bool write_all(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    return transfer(n, [&](size_t at, size_t left) { return write(fd, p + at, left); });
}

bool read_all(int fd, void* data, size_t n)
{
    auto* p = static_cast<uint8_t*>(data);
    return transfer(n, [&](size_t at, size_t left) { return read(fd, p + at, left); });
}

uint32_t le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool reference_decode(const uint8_t* s, size_t size, uint32_t limit, reference_answer& answer)
{
    static reference_process process;
    if (process.to < 0 && !start(process)) {
        std::perror("starting " KORVA_XZ_REFERENCE);
        return false;
    }
    const uint32_t request[2] = {static_cast<uint32_t>(size), limit};
    // One status byte, then the lengths of the output and of the message, four bytes each.
    uint8_t head[9];
    if (!write_all(process.to, request, sizeof request) || !write_all(process.to, s, size) ||
        !read_all(process.from, head, sizeof head))
        return false;
    answer.accepted = head[0] == 1;
    answer.output.resize(le32(head + 1));
    answer.message.resize(le32(head + 5));
    return read_all(process.from, answer.output.data(), answer.output.size()) &&
           read_all(process.from, answer.message.data(), answer.message.size());
}

}  // namespace xz_fuzz
