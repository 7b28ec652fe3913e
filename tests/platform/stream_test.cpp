/*
 * Checks the stream types with small inputs: a memory stream's reads, seeks and growth, a
 * read-only view that refuses short reads and writes, a file stream that appends across openings,
 * and copying with a count of zero.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace revanto {
namespace {

TEST(MemoryStream, WritesReadsAndSeeks) {
    MemoryStream s;
    s.WriteBuffer("hello", 5);
    EXPECT_EQ(s.Size(), 5);
    s.SetPosition(1);
    char buf[4] = {};
    // From position 1 of the 5 bytes only 4 remain, so asking for 10 returns 4, which is also all
    // that buf can hold.
    EXPECT_EQ(s.Read(buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "ello");
    EXPECT_EQ(s.Read(buf, 1), 0);
    s.SetPosition(7);  // writing past the end grows the stream with zero bytes
    s.WriteBuffer("!", 1);
    // 8 is position 7 plus the one byte written.
    EXPECT_EQ(s.Size(), 8);
    EXPECT_EQ(s.Data()[5], 0);
    EXPECT_THROW(s.Seek(-1, SeekOrigin::Begin), StreamError);
}

TEST(Stream, ReadBufferFailsWhenShort) {
    const char data[] = "abc";
    ViewStream v(data, 3);
    char buf[4];
    EXPECT_THROW(v.ReadBuffer(buf, 4), StreamError);
    EXPECT_THROW(v.Write("x", 1), StreamError);
}

TEST(FileStream, AppendNeverTruncates) {
    auto path = std::filesystem::temp_directory_path() / "revanto_stream_test.txt";
    std::filesystem::remove(path);
    {
        FileStream f(path, FileStream::Mode::Append);
        f.WriteBuffer("one\n", 4);
    }
    {
        FileStream f(path, FileStream::Mode::Append);
        f.WriteBuffer("two\n", 4);
    }
    auto bytes = ReadFileBytes(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "one\ntwo\n");
    EXPECT_THROW(FileStream(path / "missing", FileStream::Mode::Read), StreamError);
    std::filesystem::remove(path);
}

TEST(Stream, CopyFromZeroCopiesWholeSource) {
    MemoryStream src(std::vector<uint8_t>{1, 2, 3});
    src.SetPosition(2);
    MemoryStream dst;
    // A count of 0 copies the whole source from its start, not from position 2, so all 3 bytes
    // arrive.
    EXPECT_EQ(dst.CopyFrom(src, 0), 3);
    EXPECT_EQ(dst.Data(), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace revanto
