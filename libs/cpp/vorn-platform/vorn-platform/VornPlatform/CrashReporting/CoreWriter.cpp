#include <Vorn/detail/UniqueFd.h>
#include <Vorn/detail/WaitPid.h>
#include <Vorn/detail/WriteAll.h>
#include <VornPlatform/CrashReporting/CoreWriter.h>
#include <VornPlatform/CrashReporting/PluginImages.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace VornPlatform::CrashReporting {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kNoteFile = 0x46494c45;    // NT_FILE
constexpr uint32_t kNoteSiginfo = 0x53494749; // NT_SIGINFO

struct Thread {
    pid_t tid = 0;
    user_regs_struct regs{};
    user_fpregs_struct fpregs{};
    bool fpValid = false;
};

struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    std::string perms;
    std::string path;
    std::string fileName;  ///< the name the file note gives the mapping; the path where empty
    std::string content;   ///< the bytes of a region the writer adds, rather than the process's memory
    bool changed = false;  ///< holds pages the process wrote (copies of the file's pages)
    bool dontDump = false; ///< the process asked to keep it out of dumps (madvise MADV_DONTDUMP)
    uint64_t dumped = 0;   ///< bytes written to the file
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<pid_t> taskIds(pid_t pid)
{
    std::vector<pid_t> ids;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
                ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
        }
        ::closedir(dir);
    }
    return ids;
}

/// Seizes and stops every thread; a thread started meanwhile is found by listing again.
class Seized {
public:
    explicit Seized(pid_t pid)
    {
        for (int pass = 0; pass < 20; ++pass) {
            bool added = false;
            for (const pid_t tid : taskIds(pid)) {
                if (std::find(m_tids.begin(), m_tids.end(), tid) != m_tids.end()) {
                    continue;
                }
                if (seize(tid)) {
                    m_tids.push_back(tid);
                    added = true;
                }
            }
            if (!added) {
                break;
            }
        }
    }
    ~Seized()
    {
        for (const pid_t tid : m_tids) {
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        }
    }
    Seized(const Seized&) = delete;
    Seized& operator=(const Seized&) = delete;
    const std::vector<pid_t>& tids() const { return m_tids; }

private:
    static bool seize(pid_t tid)
    {
        // The crashed process grants ptrace to its child just after starting it: EPERM until then.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            if (errno != EPERM || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            return false;
        }
        int status = 0;
        if (Vorn::detail::waitPid(tid, status, __WALL) < 0) {
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            return false;
        }
        return true;
    }

    std::vector<pid_t> m_tids;
};

std::vector<Mapping> readMaps(pid_t pid)
{
    std::vector<Mapping> maps;
    // smaps: the lines of maps, each followed by the mapping's figures ("Anonymous: 8 kB").
    std::istringstream lines(readAll("/proc/" + std::to_string(pid) + "/smaps"));
    std::string line;
    bool skipping = false;
    while (std::getline(lines, line)) {
        if (line.rfind("Anonymous:", 0) == 0) {
            if (!skipping && !maps.empty()) {
                maps.back().changed = std::atoll(line.c_str() + 10) > 0;
            }
            continue;
        }
        if (line.rfind("VmFlags:", 0) == 0) {
            // "dd": kept out of dumps by the process (secrets, sanitizer shadow), as the kernel's
            // own core dumps keep it out.
            if (!skipping && !maps.empty()) {
                std::istringstream flags(line.substr(8));
                std::string flag;
                while (flags >> flag) {
                    maps.back().dontDump = maps.back().dontDump || flag == "dd";
                }
            }
            continue;
        }
        if (line.empty() || line.find(':') < line.find(' ')) {
            continue; // another figure
        }
        skipping = true;
        Mapping mapping;
        char perms[8] = {};
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*x:%*x %llu %n", &start, &end, perms, &offset, &inode,
                        &pathAt) < 5) {
            continue;
        }
        mapping.start = start;
        mapping.end = end;
        mapping.offset = offset;
        mapping.perms = perms;
        mapping.path = pathAt > 0 ? line.substr(static_cast<size_t>(pathAt)) : std::string();
        // The kernel's own pages cannot be read through the process's memory file.
        if (mapping.path == "[vsyscall]" || mapping.path == "[vvar]") {
            continue;
        }
        skipping = false;
        maps.push_back(std::move(mapping));
    }
    return maps;
}

/// How many bytes of the mapping go into the core.
uint64_t bytesToDump(const Mapping& mapping, int mem)
{
    const uint64_t size = mapping.end - mapping.start;
    if (mapping.perms.empty() || mapping.perms[0] != 'r' || mapping.dontDump) {
        return 0;
    }
    const bool fileOnDisk = !mapping.path.empty() && mapping.path[0] == '/' &&
                            mapping.path.find(" (deleted)") == std::string::npos &&
                            mapping.path.rfind("/memfd:", 0) != 0 && mapping.path.rfind("/dev/", 0) != 0;
    const bool writable = mapping.perms.size() > 1 && mapping.perms[1] == 'w';
    if (fileOnDisk && !writable && !mapping.changed) {
        // The file holds these bytes; its first page, with the ELF headers and build-id, lets
        // the debugger match it.
        char magic[4] = {};
        const bool elf = mapping.offset == 0 && ::pread(mem, magic, 4, static_cast<off_t>(mapping.start)) == 4 &&
                         std::memcmp(magic, ELFMAG, SELFMAG) == 0;
        return elf ? std::min(size, kPage) : 0;
    }
    if (mapping.path.rfind("/dev/", 0) == 0) {
        return 0; // device memory is not read
    }
    return size;
}

class Notes {
public:
    void add(uint32_t type, const void* data, size_t size, const char* name = "CORE")
    {
        const uint32_t nameSize = static_cast<uint32_t>(std::strlen(name) + 1);
        const uint32_t header[3] = {nameSize, static_cast<uint32_t>(size), type};
        append(header, sizeof header);
        append(name, nameSize);
        pad();
        append(data, size);
        pad();
    }
    const std::vector<unsigned char>& bytes() const { return m_bytes; }

private:
    void append(const void* data, size_t size)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
    }
    void pad() { m_bytes.resize((m_bytes.size() + 3) & ~size_t(3), 0); }
    std::vector<unsigned char> m_bytes;
};

/// The general registers of ucontext_t's gregs put where ptrace keeps them.
void applyContext(user_regs_struct& regs, const CrashInfo& crash)
{
    const auto& g = crash.gregs;
    regs.r8 = g[REG_R8];
    regs.r9 = g[REG_R9];
    regs.r10 = g[REG_R10];
    regs.r11 = g[REG_R11];
    regs.r12 = g[REG_R12];
    regs.r13 = g[REG_R13];
    regs.r14 = g[REG_R14];
    regs.r15 = g[REG_R15];
    regs.rdi = g[REG_RDI];
    regs.rsi = g[REG_RSI];
    regs.rbp = g[REG_RBP];
    regs.rbx = g[REG_RBX];
    regs.rdx = g[REG_RDX];
    regs.rax = g[REG_RAX];
    regs.rcx = g[REG_RCX];
    regs.rsp = g[REG_RSP];
    regs.rip = g[REG_RIP];
    regs.eflags = g[REG_EFL];
    regs.orig_rax = static_cast<unsigned long long>(-1);
}

std::string statField(const std::string& stat, int index)
{
    // Fields after the command name in parentheses, counted from 3 (state).
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= index && fields >> field; ++i) {
    }
    return field;
}

prpsinfo_t processInfo(pid_t pid)
{
    prpsinfo_t info{};
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    info.pr_state = 0;
    info.pr_sname = 'R';
    info.pr_pid = pid;
    info.pr_ppid = static_cast<pid_t>(std::atoi(statField(stat, 4).c_str()));
    info.pr_pgrp = static_cast<pid_t>(std::atoi(statField(stat, 5).c_str()));
    info.pr_sid = static_cast<pid_t>(std::atoi(statField(stat, 6).c_str()));
    info.pr_uid = ::getuid();
    info.pr_gid = ::getgid();
    std::string comm = readAll("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    std::strncpy(info.pr_fname, comm.c_str(), sizeof info.pr_fname - 1);
    std::string args = readAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    std::strncpy(info.pr_psargs, args.c_str(), sizeof info.pr_psargs - 1);
    return info;
}

prstatus_t threadStatus(const Thread& thread, const prpsinfo_t& process, int signo)
{
    prstatus_t status{};
    status.pr_info.si_signo = signo;
    status.pr_cursig = static_cast<short>(signo);
    status.pr_pid = thread.tid;
    status.pr_ppid = process.pr_ppid;
    status.pr_pgrp = process.pr_pgrp;
    status.pr_sid = process.pr_sid;
    static_assert(sizeof status.pr_reg == sizeof thread.regs, "prstatus holds user_regs_struct");
    std::memcpy(&status.pr_reg, &thread.regs, sizeof thread.regs);
    status.pr_fpvalid = thread.fpValid ? 1 : 0;
    return status;
}

std::vector<unsigned char> fileNote(const std::vector<Mapping>& maps)
{
    std::vector<uint64_t> ranges;
    std::string names;
    uint64_t count = 0;
    for (const Mapping& mapping : maps) {
        if (mapping.path.empty() || mapping.path[0] != '/') {
            continue;
        }
        ranges.insert(ranges.end(), {mapping.start, mapping.end, mapping.offset / kPage});
        names += mapping.fileName.empty() ? mapping.path : mapping.fileName;
        names += '\0';
        ++count;
    }
    std::vector<unsigned char> note(16 + ranges.size() * 8 + names.size());
    const uint64_t header[2] = {count, kPage};
    std::memcpy(note.data(), header, 16);
    std::memcpy(note.data() + 16, ranges.data(), ranges.size() * 8);
    std::memcpy(note.data() + 16 + ranges.size() * 8, names.data(), names.size());
    return note;
}

/// A range of at least `size` bytes that no mapping of the process covers.
uint64_t unusedRange(const std::vector<Mapping>& maps, uint64_t size)
{
    uint64_t candidate = 16 * kPage; // the lowest address the kernel maps by default
    for (const Mapping& mapping : maps) {
        if (mapping.start >= candidate + size) {
            break;
        }
        candidate = std::max(candidate, mapping.end);
    }
    return candidate;
}

/// Names each plug-in loaded from its sealed copy after its installed file, in the file note and
/// in the loader's list of objects, so that a debugger opens that file and places the plug-in's
/// frames without being told where it lies. The names live in a region added to the dump (at an
/// address the process does not use), and the loader's name pointers in the dump point at them;
/// the process's own memory keeps its names. Returns those pointer changes (address, new value).
std::vector<std::pair<uint64_t, uint64_t>> nameInstalledPlugins(int mem, const std::string& auxv,
                                                                std::vector<Mapping>& maps)
{
    std::vector<PluginImages::Region> regions;
    for (const Mapping& mapping : maps) {
        regions.push_back({mapping.start, mapping.end, mapping.offset, mapping.path});
    }
    const std::vector<PluginImages::Image> images = PluginImages::find(mem, auxv, regions);
    if (images.empty()) {
        return {};
    }
    Mapping names;
    names.perms = "r--";
    for (const PluginImages::Image& image : images) {
        for (Mapping& mapping : maps) {
            if (mapping.path == image.mappedName) {
                mapping.fileName = image.installedPath;
            }
        }
        names.content += image.installedPath;
        names.content += '\0';
    }
    // Whole pages, so that every segment after it stays page-aligned in the file.
    const uint64_t size = (names.content.size() + kPage - 1) / kPage * kPage;
    names.content.resize(size, '\0');
    names.start = unusedRange(maps, size);
    names.end = names.start + size;
    std::vector<std::pair<uint64_t, uint64_t>> pointers;
    uint64_t at = names.start;
    for (const PluginImages::Image& image : images) {
        pointers.emplace_back(image.nameField, at);
        at += image.installedPath.size() + 1;
    }
    maps.insert(std::upper_bound(maps.begin(), maps.end(), names,
                                 [](const Mapping& a, const Mapping& b) { return a.start < b.start; }),
                std::move(names));
    return pointers;
}

/// Writes the bytes of [start, start + size) read from the memory file at the current end of
/// `fd`; ranges that cannot be read, and pages of zeros, stay holes.
bool copyMemory(int mem, int fd, uint64_t start, uint64_t size, off_t at)
{
    std::vector<char> buffer(256 * 1024);
    for (uint64_t done = 0; done < size;) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
        const ssize_t got = ::pread(mem, buffer.data(), chunk, static_cast<off_t>(start + done));
        if (got > 0) {
            const bool zeros = std::all_of(buffer.begin(), buffer.begin() + got, [](char c) { return c == 0; });
            // A short write is legal (a disk filling up): the rest goes again, so that the failure
            // that ends it is the one in errno.
            for (ssize_t put = 0; !zeros && put < got;) {
                const ssize_t n = ::pwrite(fd, buffer.data() + put, static_cast<size_t>(got - put),
                                           at + static_cast<off_t>(done) + put);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n == 0) {
                        errno = EIO;
                    }
                    return false;
                }
                put += n;
            }
            done += static_cast<uint64_t>(got);
        } else {
            done += std::min<uint64_t>(kPage - (start + done) % kPage, size - done); // skip one unreadable page
        }
    }
    return true;
}

/// The thread the crash happened on: the one the signal handler named, else the main thread.
pid_t crashingThread(pid_t pid, const CrashInfo* crash)
{
    return crash != nullptr ? static_cast<pid_t>(crash->tid) : pid;
}

/// The registers of every seized thread, the crashing thread first with the registers of the
/// fault rather than of its wait.
std::vector<Thread> readThreads(const std::vector<pid_t>& tids, pid_t crashing, const CrashInfo* crash)
{
    std::vector<Thread> threads;
    for (const pid_t tid : tids) {
        Thread thread;
        thread.tid = tid;
        iovec regs{&thread.regs, sizeof thread.regs};
        if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &regs) != 0) {
            continue;
        }
        iovec fp{&thread.fpregs, sizeof thread.fpregs};
        thread.fpValid = ::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRFPREG), &fp) == 0;
        threads.push_back(thread);
    }
    std::stable_partition(threads.begin(), threads.end(), [crashing](const Thread& t) { return t.tid == crashing; });
    if (crash != nullptr && crash->hasContext && !threads.empty() && threads.front().tid == crashing) {
        applyContext(threads.front().regs, *crash);
        std::memcpy(&threads.front().fpregs, crash->fpregs.data(), sizeof threads.front().fpregs);
        threads.front().fpValid = true;
    }
    return threads;
}

/// What the process as a whole records, beside its threads.
struct ProcessNotes {
    prpsinfo_t info;
    const CrashInfo* crash; ///< null: no signal to record
    std::string auxv;
    std::vector<unsigned char> files;
};

/// The kernel's order, which the debugger relies on: the first thread's status, then the
/// process's notes (the signal's record belongs to the thread before it), then that thread's
/// other registers; then each further thread.
Notes collectNotes(const std::vector<Thread>& threads, pid_t crashing, const ProcessNotes& process)
{
    Notes notes;
    for (size_t i = 0; i < threads.size(); ++i) {
        const Thread& thread = threads[i];
        const int signo = process.crash != nullptr && thread.tid == crashing ? process.crash->signo : 0;
        const prstatus_t status = threadStatus(thread, process.info, signo);
        notes.add(NT_PRSTATUS, &status, sizeof status);
        if (i == 0) {
            notes.add(NT_PRPSINFO, &process.info, sizeof process.info);
            if (process.crash != nullptr) {
                notes.add(kNoteSiginfo, &process.crash->info, sizeof process.crash->info);
            }
            notes.add(NT_AUXV, process.auxv.data(), process.auxv.size());
            notes.add(kNoteFile, process.files.data(), process.files.size());
        }
        if (thread.fpValid) {
            notes.add(NT_PRFPREG, &thread.fpregs, sizeof thread.fpregs);
        }
    }
    return notes;
}

/// Where everything goes in the file: the ELF header and program headers, the notes after them,
/// then from the next page on the bytes of each mapping at `dataAt`, up to `end`.
struct Layout {
    std::vector<unsigned char> head;
    std::vector<uint64_t> dataAt;
    uint64_t end = 0;
};

Elf64_Ehdr elfHeader(size_t segments)
{
    Elf64_Ehdr elf{};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_ident[EI_OSABI] = ELFOSABI_NONE;
    elf.e_type = ET_CORE;
    elf.e_machine = EM_X86_64;
    elf.e_version = EV_CURRENT;
    elf.e_phoff = sizeof(Elf64_Ehdr);
    elf.e_ehsize = sizeof(Elf64_Ehdr);
    elf.e_phentsize = sizeof(Elf64_Phdr);
    elf.e_phnum = static_cast<Elf64_Half>(std::min<size_t>(segments, PN_XNUM - 1));
    return elf;
}

Elf64_Phdr loadHeader(const Mapping& mapping, uint64_t offset)
{
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_offset = offset;
    load.p_vaddr = mapping.start;
    load.p_memsz = mapping.end - mapping.start;
    load.p_filesz = mapping.dumped;
    load.p_flags = (mapping.perms[0] == 'r' ? PF_R : 0) | (mapping.perms[1] == 'w' ? PF_W : 0) |
                   (mapping.perms[2] == 'x' ? PF_X : 0);
    load.p_align = kPage;
    return load;
}

Layout layOut(const std::vector<Mapping>& maps, size_t notesSize)
{
    const size_t headers = sizeof(Elf64_Ehdr) + (1 + maps.size()) * sizeof(Elf64_Phdr);
    Layout layout;
    layout.head.resize(headers);
    const Elf64_Ehdr elf = elfHeader(1 + maps.size());
    std::memcpy(layout.head.data(), &elf, sizeof elf);
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = headers;
    note.p_filesz = notesSize;
    note.p_align = 4;
    std::memcpy(layout.head.data() + sizeof elf, &note, sizeof note);
    layout.end = (headers + notesSize + kPage - 1) / kPage * kPage;
    for (size_t i = 0; i < maps.size() && i + 1 < elf.e_phnum; ++i) {
        const Elf64_Phdr load = loadHeader(maps[i], layout.end);
        std::memcpy(layout.head.data() + sizeof elf + (i + 1) * sizeof(Elf64_Phdr), &load, sizeof load);
        layout.dataAt.push_back(layout.end);
        layout.end += maps[i].dumped;
    }
    return layout;
}

bool writeMappings(int mem, int fd, const std::vector<Mapping>& maps, const Layout& layout)
{
    bool ok = true;
    for (size_t i = 0; ok && i < layout.dataAt.size(); ++i) {
        const Mapping& mapping = maps[i];
        const auto at = static_cast<off_t>(layout.dataAt[i]);
        ok = mapping.content.empty() ? copyMemory(mem, fd, mapping.start, mapping.dumped, at)
                                     : ::pwrite(fd, mapping.content.data(), mapping.content.size(), at) ==
                                           static_cast<ssize_t>(mapping.content.size());
    }
    return ok;
}

/// The loader's name pointers changed in the dump only (address, new value).
bool writePointers(int fd, const std::vector<std::pair<uint64_t, uint64_t>>& pointers, const std::vector<Mapping>& maps,
                   const Layout& layout)
{
    bool ok = true;
    for (const auto& [address, value] : pointers) {
        for (size_t i = 0; ok && i < layout.dataAt.size(); ++i) {
            if (address >= maps[i].start && address + sizeof value <= maps[i].start + maps[i].dumped) {
                ok = ::pwrite(fd, &value, sizeof value,
                              static_cast<off_t>(layout.dataAt[i] + address - maps[i].start)) ==
                     static_cast<ssize_t>(sizeof value);
            }
        }
    }
    return ok;
}

} // namespace

bool CoreWriter::write(pid_t pid, const CrashInfo* crash, int fd)
{
    const Vorn::detail::UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    Seized seized(pid);
    if (seized.tids().empty() || mem.get() < 0) {
        return false;
    }
    const pid_t crashing = crashingThread(pid, crash);
    const std::vector<Thread> threads = readThreads(seized.tids(), crashing, crash);
    std::vector<Mapping> maps = readMaps(pid);
    ProcessNotes process{processInfo(pid), crash, readAll("/proc/" + std::to_string(pid) + "/auxv"), {}};
    const std::vector<std::pair<uint64_t, uint64_t>> namePointers = nameInstalledPlugins(mem.get(), process.auxv, maps);
    process.files = fileNote(maps);
    const Notes notes = collectNotes(threads, crashing, process);
    for (Mapping& mapping : maps) {
        mapping.dumped = mapping.content.empty() ? bytesToDump(mapping, mem.get()) : mapping.content.size();
    }
    const Layout layout = layOut(maps, notes.bytes().size());
    const bool ok = Vorn::detail::writeAll(fd, layout.head.data(), layout.head.size()) == 0 &&
                    Vorn::detail::writeAll(fd, notes.bytes().data(), notes.bytes().size()) == 0 &&
                    writeMappings(mem.get(), fd, maps, layout) && writePointers(fd, namePointers, maps, layout);
    // Holes at the end still count: the file has the length the headers promise.
    return ok && ::ftruncate(fd, static_cast<off_t>(layout.end)) == 0;
}

} // namespace VornPlatform::CrashReporting
