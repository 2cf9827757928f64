/*
 * Tests private directories, atomic writes and size-limited reads against the real file system.
 * Each test gets its own fresh temporary directory, removed afterwards, so none depends on
 * another's files. Failures are told apart by error code.
 */
#include "foundation/Files.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel::foundation;

namespace {

class FilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/quorvel-files-XXXXXX";
        m_root = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::filesystem::path m_root;
};

mode_t modeOf(const std::filesystem::path& path)
{
    // lstat reports on a link itself instead of its target; the mask below drops the file type
    // bits.
    struct stat status
    {
    };
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

} // namespace

TEST_F(FilesTest, PrivateDirectoriesAreCreatedAndChecked)
{
    const auto created = m_root / "a" / "b";
    ASSERT_TRUE(ensurePrivateDirectory(created));
    EXPECT_EQ(modeOf(created), 0700u);
    EXPECT_TRUE(ensurePrivateDirectory(created)) << "a second call changes nothing";

    const auto open = m_root / "open";
    // The umask limits the mode of a new directory, so chmod sets 0777 explicitly.
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0777);
    auto refused = ensurePrivateDirectory(open);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "insecure_directory");

    const auto link = m_root / "link";
    // The target passed the check above, so only the link can cause the refusal.
    std::filesystem::create_directory_symlink(created, link);
    EXPECT_EQ(ensurePrivateDirectory(link).error().code, "insecure_directory");
}

TEST_F(FilesTest, AtomicWritesReplaceWholeFiles)
{
    const auto path = m_root / "state.json";
    ASSERT_TRUE(writeFileAtomically(path, "first"));
    ASSERT_TRUE(writeFileAtomically(path, "second, longer"));
    EXPECT_EQ(*readFileLimited(path, 100), "second, longer");
    EXPECT_EQ(modeOf(path), 0600u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_root)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
    EXPECT_EQ(writeFileAtomically(m_root / "missing" / "x", "y").error().code, "io_error");
}

TEST_F(FilesTest, BoundedReads)
{
    const auto path = m_root / "big";
    // The temporary stream closes at the end of this statement, so the data is written before the
    // reads.
    std::ofstream(path) << std::string(1000, 'x');
    EXPECT_EQ(readFileLimited(path, 999).error().code, "too_large");
    EXPECT_EQ(readFileLimited(path, 1000)->size(), 1000u);
    EXPECT_EQ(readFileLimited(m_root / "none", 10).error().code, "not_found");
    std::filesystem::create_symlink(path, m_root / "link");
    // The limit exceeds the 1000 bytes, so size can't be the reason for failing.
    EXPECT_EQ(readFileLimited(m_root / "link", 2000).error().code, "io_error")
        << "links are not followed";
    EXPECT_EQ(readFileLimited(m_root, 2000).error().code, "io_error");
}
