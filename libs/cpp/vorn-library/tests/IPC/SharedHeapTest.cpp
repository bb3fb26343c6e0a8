// The channels' shared heap: its segment is opened only when it is this user's alone, so another
// local user can neither read the channels through a segment planted in advance nor hang them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <Vorn/IPC/detail/SharedHeap.h>

#include <cstring>
#include <string>

using Vorn::IPC::detail::SharedHeap;
using Vorn::Test::messageOf;

namespace {

/// A segment name of this test alone, removed again at the end.
struct SegmentName {
    std::string name = "VornTestHeap." + std::to_string(::getpid());
    ~SegmentName() { ::shm_unlink(("/" + name).c_str()); }

    /// Plants a zero-filled segment of the full size, as another program could.
    void plant(uid_t owner, mode_t mode) const
    {
        const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, SharedHeap::SegmentSize), 0);
        EXPECT_EQ(::fchown(fd, owner, owner), 0);
        EXPECT_EQ(::fchmod(fd, mode), 0);
        ::close(fd);
    }
    struct stat status() const
    {
        struct stat st {};
        const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        return st;
    }
};

TEST(IpcSharedHeapTest, CreatesASegmentOfThisUserAloneAndSharesIt)
{
    SegmentName segment;
    SharedHeap first(segment.name);
    const struct stat st = segment.status();
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(first.size(), SharedHeap::SegmentSize);

    // A second opener (another process of the same user) sees the same blocks.
    auto* block = reinterpret_cast<char*>(first.allocate());
    std::strcpy(block, "shared");
    SharedHeap second(segment.name);
    EXPECT_STREQ(second.base() + (block - first.base()), "shared");
    first.deallocate(reinterpret_cast<Vorn::IPC::detail::RingPrefix*>(block));
}

TEST(IpcSharedHeapTest, RefusesASegmentOthersCanOpen)
{
    struct Case {
        const char* what;
        bool otherUser;
        mode_t mode;
    };
    for (const Case& c :
         {Case{"ours, open to everyone", false, 0666}, Case{"ours, open to the group", false, 0640},
          Case{"another user's, open to everyone", true, 0666}, Case{"another user's, private", true, 0600}}) {
        SCOPED_TRACE(c.what);
        if (c.otherUser && ::geteuid() != 0) {
            continue; // only root can hand a segment to another user
        }
        SegmentName segment;
        segment.plant(c.otherUser ? 65534 : ::geteuid(), c.mode);
        // Refused at once: neither used nor waited on (a zero-filled segment never looks initialised).
        const std::string message = messageOf([&] { SharedHeap heap(segment.name); });
        EXPECT_NE(message.find("Shared memory heap is refused: it must belong to this user and be closed to others"),
                  std::string::npos)
            << message;
        EXPECT_EQ(segment.status().st_size, static_cast<off_t>(SharedHeap::SegmentSize)); // left as it was
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a segment of another user can only be planted as root";
    }
}

} // namespace
