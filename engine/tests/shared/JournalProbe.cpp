// Logs through the engine's journal sink into a systemd-journald of its own and
// prints what the journal holds, for the journal test.
//
// Usage: tessarine_journal_probe <subsystem> [<TESSARINE_LOG_LEVEL>]
//
// The journal lives in a private mount namespace (a tmpfs over /run, where the
// journal's socket and volatile files are, and over /var/log/journal), so the
// machine's own journal is neither read nor written. Exit status 77 means no
// private namespace can be made here (no privilege for it); the reason is on
// standard error. Otherwise the entries written under <subsystem> are printed
// as journalctl's JSON lines.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "shared/AppLogger.h"

namespace {

constexpr int kCannotIsolate = 77;

int cannotIsolate(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return kCannotIsolate;
}

bool writeFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

/// A mount namespace of our own: directly with the privilege for it, else
/// inside a user namespace where this user is root.
bool enterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    writeFile("/proc/self/setgroups", "deny");
    return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

pid_t run(const char* program, char* const arguments[], int outputFd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (outputFd >= 0) ::dup2(outputFd, STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        if (outputFd < 0) ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(program, arguments);
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// journalctl's JSON lines for `subsystem`.
std::string journalEntries(const std::string& subsystem) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    std::string match = "SYSLOG_IDENTIFIER=" + subsystem;
    char* const arguments[] = {const_cast<char*>("journalctl"), const_cast<char*>("--directory=/run/log/journal"),
                               const_cast<char*>("--output=json"), const_cast<char*>("--no-pager"),
                               match.data(), nullptr};
    const pid_t pid = run("/usr/bin/journalctl", arguments, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    waitFor(pid);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string subsystem = argv[1];
    if (argc > 2) ::setenv("TESSARINE_LOG_LEVEL", argv[2], 1);

    if (!enterPrivateMountNamespace()) return cannotIsolate("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return cannotIsolate("mount --make-rprivate /");
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return cannotIsolate("mount tmpfs /run");
    struct stat info {};
    if (::stat("/var/log/journal", &info) == 0 && ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, nullptr) != 0) {
        return cannotIsolate("mount tmpfs /var/log/journal");
    }

    char* const journaldArguments[] = {const_cast<char*>("systemd-journald"), nullptr};
    const pid_t journald = run("/lib/systemd/systemd-journald", journaldArguments);
    for (int i = 0; i < 100 && ::access("/run/systemd/journal/socket", W_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::access("/run/systemd/journal/socket", W_OK) != 0) {
        ::kill(journald, SIGTERM);
        waitFor(journald);
        std::fprintf(stderr, "systemd-journald did not start\n");
        return 1;
    }

    // The default sink, made now: it looks for the socket and reads the level.
    tessarine::setUnifiedLogSink(nullptr);
    const tessarine::AppLogger logger(subsystem, "Probe");
    logger.debug("probe debug");
    logger.info("probe info");
    logger.notice("probe notice");
    logger.warning("probe warning");
    logger.error("probe error");
    logger.fault("probe fault");
    const tessarine::AppLogger other(subsystem, "OtherCategory");
    other.error("probe other category");

    // journald writes what it received in its own time; the last entry marks the end.
    std::string entries;
    for (int i = 0; i < 100; ++i) {
        entries = journalEntries(subsystem);
        if (entries.find("probe other category") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fwrite(entries.data(), 1, entries.size(), stdout);
    ::kill(journald, SIGTERM);
    waitFor(journald);
    return 0;
}
