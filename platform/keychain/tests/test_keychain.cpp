/*
 * Drives the keychain against real files in a temporary directory and checks both the returned
 * status and what is left on disk. The caller's identity is usually supplied by a callback, so one
 * process can add an item as one program and then read or update it as another. Tests of damaged
 * files change them on disk between two keychain calls, and the concurrency tests fork children
 * that report through their exit status. The last tests work on sample executables, whose
 * directory the build has to supply.
 */
#include "platform/keychain/Keychain.h"

#include "foundation/Crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using keychain::GenericPassword;
using keychain::Keychain;
using keychain::KeychainAccess;
using keychain::KeychainOptions;
using keychain::KeychainStatus;
using keychain::TrustedApplication;

// The macro must be defined when compiling. The tests expect ad-hoc, team, team.qsig and unsigned
// in this directory, and nothing called missing.
const fs::path programs = QUORVEL_KEYCHAIN_TEST_PROGRAMS;

// Fills in the caller's side by hand, with no signature being checked. The defaults, no team and
// no trusted anchor, are what the tests call an ad-hoc identity.
codesign::SigningInformation identity(std::string identifier,
                                      std::optional<std::string> team = std::nullopt,
                                      bool anchored = false)
{
    codesign::SigningInformation information;
    information.identifier = std::move(identifier);
    information.teamIdentifier = std::move(team);
    information.hasTrustedAnchor = anchored;
    return information;
}

TrustedApplication trusted(std::string identifier, std::optional<std::string> team = std::nullopt,
                           bool anchored = false)
{
    // The initializers run in the order written, so the path is built from the identifier before
    // the identifier is moved away. Swapping the two would leave the path with a moved-from name.
    return TrustedApplication{.path = "/bundle/Contents/MacOS/" + identifier,
                              .identifier = std::move(identifier),
                              .teamIdentifier = std::move(team),
                              .hasTrustedAnchor = anchored};
}

// Fills the struct directly and not through KeychainAccess::create, which would refuse an empty
// list. One test needs such a list to reach addGenericPassword.
KeychainAccess accessFor(std::vector<TrustedApplication> applications)
{
    return KeychainAccess{"Test item", std::move(applications)};
}

// The default list names the identity that reader() presents, so an item made without a list can
// be read back by reader(). The service must stay the same as in itemPath, or the tests would look
// for the wrong file.
GenericPassword item(std::string account, std::string data,
                     std::vector<TrustedApplication> applications = {trusted("app.test.reader")})
{
    return GenericPassword{.service = "app.quorvel.test-service",
                           .account = std::move(account),
                           .data = std::move(data),
                           .accessibility = keychain::Accessibility::afterFirstUnlockThisDeviceOnly,
                           .access = accessFor(std::move(applications))};
}

// Gives a test its own root under /tmp and removes it afterwards. Keychains made by keychainAs
// share m_directory, which is how one identity comes to meet an item that another one added.
class KeychainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array is needed because mkdtemp replaces the X characters in place; the
        // finished name is then read back from it.
        char pattern[] = "/tmp/quorvel-keychain-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        // Only named here, not created, so the first add has to make the directory itself.
        m_directory = m_root / "keychain";
    }
    void TearDown() override
    {
        // Gives the owner full rights on the root again, so that remove_all can enter it whatever
        // a test did to its mode. The error_code overloads keep a failed cleanup from throwing.
        std::error_code ignored;
        fs::permissions(m_root, fs::perms::owner_all, ignored);
        fs::remove_all(m_root, ignored);
    }

    Keychain keychainAs(codesign::SigningInformation caller) const
    {
        // The callback holds its own copy of the caller, so the returned keychain does not depend
        // on the argument's lifetime. It returns a Result because finding an identity may also
        // fail.
        return Keychain(KeychainOptions{.directory = m_directory, .callerIdentity = [caller]() {
                                            return foundation::Result<codesign::SigningInformation>(
                                                caller);
                                        }});
    }
    Keychain reader() const { return keychainAs(identity("app.test.reader")); }

    // Computes where an item's file lies without asking the keychain to open it, so tests can
    // tamper with it or check that it is absent.
    fs::path itemPath(std::string_view account) const
    {
        return m_directory / Keychain::itemFileName("app.quorvel.test-service", account);
    }

    fs::path m_root;
    fs::path m_directory;
};

TEST_F(KeychainTest, AddsCopiesAndUpdatesOnlyTheData)
{
    const auto keychain = reader();
    ASSERT_TRUE(keychain.addGenericPassword(item("/home/someone/.quorvel", "first")));
    auto copied =
        keychain.copyGenericPassword("app.quorvel.test-service", "/home/someone/.quorvel");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, "first");

    // The length is passed because a string built from the bare literal would end at the zero byte
    // and hold only "a". All three bytes have to come back, so data is not treated as C text.
    ASSERT_TRUE(keychain.updateGenericPassword("app.quorvel.test-service", "/home/someone/.quorvel",
                                               std::string("a\0b", 3)));
    copied = keychain.copyGenericPassword("app.quorvel.test-service", "/home/someone/.quorvel");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, std::string("a\0b", 3));

    // The access list made at creation still decides: the update did not widen it.
    const auto stranger = keychainAs(identity("app.test.stranger"));
    EXPECT_EQ(
        stranger.copyGenericPassword("app.quorvel.test-service", "/home/someone/.quorvel").error(),
        KeychainStatus(KeychainStatus::authorizationFailed));
}

TEST_F(KeychainTest, SecondAddIsADuplicateAndKeepsTheFirstItem)
{
    const auto keychain = reader();
    ASSERT_TRUE(keychain.addGenericPassword(item("home", "winner")));
    // The second add differs in its access list as well as its data. Had either replaced the first
    // item's, the read below would be refused or would give "loser".
    auto second = keychain.addGenericPassword(item("home", "loser", {trusted("app.test.other")}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), KeychainStatus(KeychainStatus::duplicateItem));
    EXPECT_EQ(*keychain.copyGenericPassword("app.quorvel.test-service", "home"), "winner");
}

TEST_F(KeychainTest, MissingItemsAreNotFoundForCopyAndUpdate)
{
    const auto keychain = reader();
    // Nothing has been added, so the test has made no keychain directory yet; the answer still has
    // to be itemNotFound and not notAvailable.
    EXPECT_EQ(keychain.copyGenericPassword("app.quorvel.test-service", "nothing").error(),
              KeychainStatus(KeychainStatus::itemNotFound));
    EXPECT_EQ(keychain.updateGenericPassword("app.quorvel.test-service", "nothing", "x").error(),
              KeychainStatus(KeychainStatus::itemNotFound));
    // An update that finds no item must not create one, since it has no access list to give it.
    EXPECT_FALSE(fs::exists(itemPath("nothing")));
}

TEST_F(KeychainTest, AccessListIsEnforcedAgainstTheCallersIdentity)
{
    struct Row
    {
        const char* name;
        std::vector<TrustedApplication> trustedApplications;
        codesign::SigningInformation caller;
        bool allowed;
    };
    // The refused rows show that a partial match is not enough. In the untrusted anchor row, for
    // example, identifier and team are equal and only the anchor flag differs, which is enough to
    // refuse the caller.
    const std::vector<Row> rows = {
        {"same ad-hoc identity", {trusted("app.quorvel.core")}, identity("app.quorvel.core"), true},
        {"second entry of three",
         {trusted("app.quorvel.desktop"), trusted("app.quorvel.cli"), trusted("app.quorvel.core")},
         identity("app.quorvel.cli"),
         true},
        {"other identifier",
         {trusted("app.quorvel.core")},
         identity("app.quorvel.mcp-stdio"),
         false},
        {"identifier differs only in case",
         {trusted("app.quorvel.core")},
         identity("App.Quorvel.Core"),
         false},
        {"same team identity",
         {trusted("app.quorvel.core", "TEAM123456", true)},
         identity("app.quorvel.core", "TEAM123456", true),
         true},
        {"other team",
         {trusted("app.quorvel.core", "TEAM123456", true)},
         identity("app.quorvel.core", "OTHER12345", true),
         false},
        {"team entry, ad-hoc caller",
         {trusted("app.quorvel.core", "TEAM123456", true)},
         identity("app.quorvel.core"),
         false},
        {"team entry, leaf from an untrusted anchor",
         {trusted("app.quorvel.core", "TEAM123456", true)},
         identity("app.quorvel.core", "TEAM123456", false),
         false},
        {"ad-hoc entry, team caller",
         {trusted("app.quorvel.core")},
         identity("app.quorvel.core", "TEAM123456", true),
         false},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one directory, so each needs an account of its own; a repeated one would
        // make the add fail with duplicateItem.
        const std::string account = "account-" + std::to_string(index++);
        // The item is added as app.test.reader, which none of the rows lists. Adding therefore
        // does not require the creator to be on the item's own list.
        ASSERT_TRUE(reader().addGenericPassword(item(account, "secret", row.trustedApplications)));
        const auto keychain = keychainAs(row.caller);
        auto copied = keychain.copyGenericPassword("app.quorvel.test-service", account);
        // Runs even when the copy was refused, since the list has to guard writing as well as
        // reading.
        auto updated = keychain.updateGenericPassword("app.quorvel.test-service", account, "new");
        if (row.allowed) {
            EXPECT_TRUE(copied);
            EXPECT_TRUE(updated);
        } else {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error(), KeychainStatus(KeychainStatus::authorizationFailed));
            ASSERT_FALSE(updated);
            EXPECT_EQ(updated.error(), KeychainStatus(KeychainStatus::authorizationFailed));
        }
    }
}

TEST_F(KeychainTest, CallerWhoseSignatureCannotBeVerifiedIsRefused)
{
    // With the item in place and readable for app.test.reader, the refusal below can only come
    // from the failed identity lookup. The keychain reports that as authorizationFailed and does
    // not hand on the callback's own error.
    ASSERT_TRUE(reader().addGenericPassword(item("home", "secret")));
    Keychain keychain(KeychainOptions{.directory = m_directory, .callerIdentity = []() {
                                          return foundation::Result<codesign::SigningInformation>(
                                              foundation::Error{"signature_missing", "unsigned"});
                                      }});
    EXPECT_EQ(keychain.copyGenericPassword("app.quorvel.test-service", "home").error(),
              KeychainStatus(KeychainStatus::authorizationFailed));
}

TEST_F(KeychainTest, UnsignedTestProgramIsRefusedByDefaultIdentity)
{
    // This test program is not signed, so the default identity (its own running executable)
    // cannot satisfy any access list.
    ASSERT_TRUE(reader().addGenericPassword(item("home", "secret")));
    Keychain keychain(KeychainOptions{.directory = m_directory, .callerIdentity = {}});
    EXPECT_EQ(keychain.copyGenericPassword("app.quorvel.test-service", "home").error(),
              KeychainStatus(KeychainStatus::authorizationFailed));
}

TEST_F(KeychainTest, KeepsTheNewestCodeDigestsForExactlyTheirFiles)
{
    // The add comes first because it creates the directory that is opened next.
    ASSERT_TRUE(reader().addGenericPassword(item("home", "secret")));
    // The digest store works through this descriptor, so it stays open until the last recall at
    // the end of the test.
    const int directory = ::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    const auto store = Keychain::codeDigests(directory);
    using Identity = codesign::ExecutableHasher::FileIdentity;
    // Only the third number varies, so these identities stand for one file in different states.
    const auto file = [](long long number) { return Identity{2049, 4242, number, 1, 2, 3, 4}; };
    // Each number gets a different digest, so a recall that answered with a neighbouring entry
    // would be noticed.
    const auto digestOf = [](long long number) {
        return foundation::sha256(std::to_string(number));
    };
    // Nine entries are kept and eight are remembered: keeping number 9 drops number 1, the oldest,
    // while 2 to 9 can still be recalled.
    for (long long number = 1; number <= 9; ++number) {
        store.keep(file(number), digestOf(number));
    }
    EXPECT_EQ(store.recall(file(1)), std::nullopt);
    for (long long number = 2; number <= 9; ++number) {
        EXPECT_EQ(store.recall(file(number)), std::optional(digestOf(number))) << number;
    }
    // Another file, or the same one changed in any way, has none.
    const Identity others[] = {{2050, 4242, 9, 1, 2, 3, 4},  {2049, 4243, 9, 1, 2, 3, 4},
                               {2049, 4242, 10, 1, 2, 3, 4}, {2049, 4242, 9, 0, 2, 3, 4},
                               {2049, 4242, 9, 1, 0, 3, 4},  {2049, 4242, 9, 1, 2, 0, 4},
                               {2049, 4242, 9, 1, 2, 3, 0}};
    // Each of these differs from file(9) in exactly one of its seven numbers, so the loop shows
    // that none of them is left out of the comparison.
    for (const auto& other : others) {
        EXPECT_EQ(store.recall(other), std::nullopt);
    }
    // Never an item, and never readable by anyone else.
    const fs::path digests = m_directory / ".code-digests";
    ASSERT_TRUE(fs::is_regular_file(digests));
    // Compares the whole set of permission bits, so the mode must be exactly 0600; a further right
    // for the group or others would fail.
    EXPECT_EQ(fs::status(digests).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(reader().copyGenericPassword("app.quorvel.test-service", "home"));

    // A file we did not write that way holds nothing: open to others, a link, too large.
    const std::string saved = [&] {
        // Reading inside a lambda closes the stream before the rows below start to change the
        // file.
        std::ifstream in(digests, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const auto restore = [&] {
        // Removing comes first because the link row leaves a symbolic link here, and writing
        // through it would change the file it points to. The mode is set afterwards, since that of
        // a newly created file depends on the umask.
        fs::remove(digests);
        std::ofstream(digests, std::ios::binary) << saved;
        fs::permissions(digests, fs::perms::owner_read | fs::perms::owner_write);
    };
    struct Row
    {
        const char* name;
        std::function<void()> spoil;
    };
    const Row rows[] = {
        {"readable by others",
         [&] { fs::permissions(digests, fs::perms::others_read, fs::perm_options::add); }},
        {"a link",
         [&] {
             // The moved file keeps its content and its private mode, so the link itself is the
             // only reason to refuse it.
             fs::rename(digests, m_root / "elsewhere");
             fs::create_symlink(m_root / "elsewhere", digests);
         }},
        {"too large", [&] { std::ofstream(digests, std::ios::app) << std::string(4096, '\n'); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restore();
        // Proves that the restored file is accepted again; without this, the empty answer after
        // spoiling could have another cause.
        ASSERT_EQ(store.recall(file(9)), std::optional(digestOf(9)));
        row.spoil();
        EXPECT_EQ(store.recall(file(9)), std::nullopt);
    }
    // Lines that are not whole entries are passed over.
    restore();
    // The first three lines carry the numbers of file(70) but have no digest, a digest that is not
    // one, and a word too many after it. Accepting any of them would give file(70) an answer
    // below, while the good entries before them must survive.
    std::ofstream(digests, std::ios::app)
        << "2049 4242 70 1 2 3 4\n2049 4242 70 1 2 3 4 zz\n"
        << "2049 4242 70 1 2 3 4 " << std::string(64, '0') << " more\nnoise\n";
    EXPECT_EQ(store.recall(file(9)), std::optional(digestOf(9)));
    EXPECT_EQ(store.recall(file(70)), std::nullopt);
    ::close(directory);
}

TEST_F(KeychainTest, FilesArePrivateAndNamedByHashNeverByAccount)
{
    ASSERT_TRUE(reader().addGenericPassword(item("/home/someone/secret-project", "secret")));
    struct stat status
    {
    };
    ASSERT_EQ(::stat(m_directory.c_str(), &status), 0);
    // The mask also covers the set-user, set-group and sticky bits, so the mode has to be exactly
    // 0700 whatever the umask is.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_directory)) {
        names.push_back(entry.path().filename().string());
        ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    // Adding leaves the item and nothing else. The .update.lock seen in the concurrent update test
    // appears only once an item is updated.
    ASSERT_EQ(names.size(), 1u); // no temporary file left behind
    EXPECT_EQ(names[0],
              Keychain::itemFileName("app.quorvel.test-service", "/home/someone/secret-project"));
    // A fixed length of 64 lowercase hex digits holds neither the account's text nor its length,
    // and no slash from the account can reach the path.
    EXPECT_EQ(names[0].size(), 64u);
    EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), std::string::npos);

    // Service and account are hashed as separate pieces: moving text from one to the other
    // names another item.
    EXPECT_NE(Keychain::itemFileName("ab", "c"), Keychain::itemFileName("a", "bc"));
}

TEST_F(KeychainTest, RefusesDirectoriesThatAreNotPrivate)
{
    struct Row
    {
        const char* name;
        std::function<void(const fs::path&)> prepare;
    };
    const std::vector<Row> rows = {
        {"readable by others",
         [](const fs::path& directory) {
             // The mode is set by a separate chmod because the one given to a new directory
             // depends on the umask.
             fs::create_directories(directory);
             ::chmod(directory.c_str(), 0755);
         }},
        {"a link to a private directory",
         [this](const fs::path& directory) {
             // The target is itself a private directory of mode 0700, so only the link can be what
             // is refused.
             fs::create_directories(m_root / "elsewhere");
             ::chmod((m_root / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(m_root / "elsewhere", directory);
         }},
        {"a file", [](const fs::path& directory) { std::ofstream(directory) << "x"; }},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Directories prepared by earlier rows stay until the test ends, so every row gets a new
        // name: keychain-0, keychain-1 and so on.
        const fs::path directory = m_root / ("keychain-" + std::to_string(index++));
        row.prepare(directory);
        // Built by hand because reader() is tied to m_directory.
        Keychain keychain(
            KeychainOptions{.directory = directory, .callerIdentity = [] {
                                return foundation::Result<codesign::SigningInformation>(
                                    identity("app.test.reader"));
                            }});
        EXPECT_EQ(keychain.addGenericPassword(item("home", "secret")).error(),
                  KeychainStatus(KeychainStatus::notAvailable));
        // No item exists here, yet the answer is notAvailable and not itemNotFound: the state of
        // the directory counts before the question whether it holds the item.
        EXPECT_EQ(keychain.copyGenericPassword("app.quorvel.test-service", "home").error(),
                  KeychainStatus(KeychainStatus::notAvailable));
    }
}

TEST_F(KeychainTest, RefusesItemFilesItDidNotWrite)
{
    struct Row
    {
        const char* name;
        std::function<void(const fs::path& item)> tamper;
    };
    // Each change leaves something at the item's path, so the expected decodeError is told apart
    // from itemNotFound.
    const std::vector<Row> rows = {
        {"not JSON", [](const fs::path& path) { std::ofstream(path, std::ios::trunc) << "{bad"; }},
        {"unknown format version",
         [](const fs::path& path) {
             std::ifstream in(path);
             std::string text((std::istreambuf_iterator<char>(in)), {});
             // The pattern is 10 characters long and relies on JSON written without spaces. If it
             // were not found, replace would throw, so the row cannot pass on an unchanged file.
             text.replace(text.find("\"format\":1"), 10, "\"format\":9");
             // Truncating writes into the same file and keeps its mode of 0600, so the content is
             // the only thing wrong with it.
             std::ofstream(path, std::ios::trunc) << text;
         }},
        {"content of another account",
         [](const fs::path& path) {
             std::ifstream in(path);
             std::string text((std::istreambuf_iterator<char>(in)), {});
             // The 16 characters are swapped for 16 others, so the JSON stays well formed. The
             // file is still named for "home" but now states "evil", which shows that the stored
             // account is compared with the requested one.
             text.replace(text.find("\"account\":\"home\""), 16, "\"account\":\"evil\"");
             std::ofstream(path, std::ios::trunc) << text;
         }},
        {"readable by others", [](const fs::path& path) { ::chmod(path.c_str(), 0644); }},
        {"a symbolic link",
         [](const fs::path& path) {
             // The real file stays intact beside the link, so following the link would find a
             // valid item; it has to be refused for being a link.
             const fs::path target = path.string() + "-target";
             fs::rename(path, target);
             fs::create_symlink(target, path);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts every row in a fresh directory, so "home" can be added again and nothing from the
        // previous row remains. The reader must be made after SetUp, because it copies the
        // m_directory set there.
        TearDown();
        SetUp();
        const auto keychain = reader();
        ASSERT_TRUE(keychain.addGenericPassword(item("home", "secret")));
        row.tamper(itemPath("home"));
        EXPECT_EQ(keychain.copyGenericPassword("app.quorvel.test-service", "home").error(),
                  KeychainStatus(KeychainStatus::decodeError));
        // Updating has to refuse such a file too and not repair it by overwriting, since the
        // access list to be kept would come from content that cannot be relied on.
        EXPECT_EQ(keychain.updateGenericPassword("app.quorvel.test-service", "home", "x").error(),
                  KeychainStatus(KeychainStatus::decodeError));
    }
}

TEST_F(KeychainTest, RefusesOversizedDataAndEmptyAccessLists)
{
    const auto keychain = reader();
    // The limit is inclusive: maximumDataBytes is accepted by the next add, and one byte more is
    // refused here.
    EXPECT_EQ(
        keychain.addGenericPassword(item("big", std::string(Keychain::maximumDataBytes + 1, 'x')))
            .error(),
        KeychainStatus(KeychainStatus::parameterError));
    EXPECT_TRUE(
        keychain.addGenericPassword(item("exact", std::string(Keychain::maximumDataBytes, 'x'))));
    // This list was not made by KeychainAccess::create, so addGenericPassword has to check for
    // emptiness itself.
    EXPECT_EQ(keychain.addGenericPassword(item("nobody", "secret", {})).error(),
              KeychainStatus(KeychainStatus::parameterError));
    // The item "exact" exists and the reader is on its list, so the size is the only reason left
    // for refusing the update.
    EXPECT_EQ(keychain
                  .updateGenericPassword("app.quorvel.test-service", "exact",
                                         std::string(Keychain::maximumDataBytes + 1, 'x'))
                  .error(),
              KeychainStatus(KeychainStatus::parameterError));
    EXPECT_FALSE(KeychainAccess::create("", {trusted("a.b")}));
    EXPECT_FALSE(KeychainAccess::create("Item", {}));
    EXPECT_TRUE(KeychainAccess::create("Item", {trusted("a.b")}));
}

// Children of a fork run one keychain call each; their exit status says what they got.
std::vector<int> runInChildren(int count, const std::function<int(int index)>& body)
{
    // All children are started before the first is waited for, so that their calls can overlap.
    std::vector<pid_t> children;
    for (int index = 0; index < count; ++index) {
        const pid_t pid = ::fork();
        // The child has to end here. Returning would let a second copy of the test program carry
        // on with the loop and the tests, and exit instead of _exit would run the parent's exit
        // handlers and flush its buffered output again.
        if (pid == 0) {
            ::_exit(body(index));
        }
        children.push_back(pid);
    }
    std::vector<int> statuses;
    // Waiting in the order of starting keeps statuses[i] the result of child i, whichever child
    // finishes first.
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that did not exit normally, for example one killed by a signal, gives -1, which
        // no exit status from 0 to 255 can be mistaken for.
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return statuses;
}

TEST_F(KeychainTest, ExactlyOneOfManyRacingProcessesAddsTheItem)
{
    const auto keychain = reader();
    // Exit codes carry the outcome: 10 to 21 for a winner with index 0 to 11, 1 for a duplicate, 2
    // for any other error. If child 3 wins it exits with 13, and the item must then read
    // "value-3".
    const auto statuses = runInChildren(12, [&](int index) {
        auto added = keychain.addGenericPassword(item("raced", "value-" + std::to_string(index)));
        if (added) {
            return 10 + index;
        }
        return added.error() == KeychainStatus(KeychainStatus::duplicateItem) ? 1 : 2;
    });
    int winners = 0;
    std::optional<int> winner;
    for (const int status : statuses) {
        // Stops on 2 and on -1: losing the race may show only as duplicateItem, not as some other
        // error or a crash.
        ASSERT_TRUE(status == 1 || status >= 10) << status;
        if (status >= 10) {
            ++winners;
            winner = status - 10;
        }
    }
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(*keychain.copyGenericPassword("app.quorvel.test-service", "raced"),
              "value-" + std::to_string(*winner));
}

TEST_F(KeychainTest, ConcurrentUpdatesEachLandWholeAndNoneFails)
{
    const auto keychain = reader();
    ASSERT_TRUE(keychain.addGenericPassword(item("updated", "start")));
    const auto statuses = runInChildren(8, [&](int index) {
        for (int round = 0; round < 20; ++round) {
            // Each child writes its own letter at its own length; index 2, for instance, writes
            // 1002 times "c". A mixture of two writes would show as more than one letter.
            const std::string data(1000 + std::size_t(index), char('a' + index));
            if (!keychain.updateGenericPassword("app.quorvel.test-service", "updated", data)) {
                return 1;
            }
            // Another child may have updated the item in the meantime, so the copy need not be
            // this child's data. It only has to be whole: at least 1000 bytes, all equal to the
            // first one.
            auto copied = keychain.copyGenericPassword("app.quorvel.test-service", "updated");
            // The size is tested before the first character is used, so an empty item counts as
            // torn.
            if (!copied || copied->size() < 1000 ||
                *copied != std::string(copied->size(), (*copied)[0])) {
                return 2; // a torn or unreadable item
            }
        }
        return 0;
    });
    for (const int status : statuses) {
        EXPECT_EQ(status, 0);
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_directory)) {
        names.insert(entry.path().filename().string());
    }
    // The item and the lock that serializes updates; no temporary file is left behind.
    EXPECT_EQ(names,
              (std::set<std::string>{Keychain::itemFileName("app.quorvel.test-service", "updated"),
                                     ".update.lock"}));
}

TEST(KeychainStatusTest, DescriptionsNameTheNumber)
{
    // The last code has no named constant, so the description must state the number for unknown
    // codes as well.
    for (const std::int32_t code :
         {KeychainStatus::success, KeychainStatus::itemNotFound, KeychainStatus::duplicateItem,
          KeychainStatus::authorizationFailed, KeychainStatus::decodeError,
          KeychainStatus::notAvailable, KeychainStatus::ioError, KeychainStatus::parameterError,
          std::int32_t{-99999}}) {
        SCOPED_TRACE(code);
        const std::string text = KeychainStatus(code).description();
        EXPECT_NE(text.find("(status " + std::to_string(code) + ")"), std::string::npos) << text;
    }
    // Compared with literal numbers, because callers and their texts depend on the values and not
    // just on the names.
    EXPECT_EQ(KeychainStatus(KeychainStatus::itemNotFound).code(), -25300);
    EXPECT_EQ(KeychainStatus(KeychainStatus::duplicateItem).code(), -25299);
    EXPECT_EQ(KeychainStatus(KeychainStatus::authorizationFailed).code(), -25293);
}

TEST(KeychainDirectory, OverrideVariableElseDataHome)
{
    const char* previousOverride = std::getenv("QUORVEL_KEYCHAIN_DIR");
    const char* previousDataHome = std::getenv("XDG_DATA_HOME");
    // The values are copied before the first setenv, which may invalidate what getenv returned.
    // Afterwards the pointers serve only to tell whether a variable was set.
    const std::string savedOverride = previousOverride ? previousOverride : "";
    const std::string savedDataHome = previousDataHome ? previousDataHome : "";

    ::setenv("QUORVEL_KEYCHAIN_DIR", "/tmp/override-keychain", 1);
    // The override is used as it stands, while the data home gets quorvel/keychain appended, as
    // the second check shows.
    EXPECT_EQ(Keychain::defaultDirectory(), fs::path("/tmp/override-keychain"));
    ::unsetenv("QUORVEL_KEYCHAIN_DIR");
    ::setenv("XDG_DATA_HOME", "/tmp/data-home", 1);
    EXPECT_EQ(Keychain::defaultDirectory(), fs::path("/tmp/data-home/quorvel/keychain"));

    // The environment belongs to the whole process, so later tests would see the changes. A
    // variable that was unset is removed again and not left as an empty one.
    previousOverride ? (void)::setenv("QUORVEL_KEYCHAIN_DIR", savedOverride.c_str(), 1)
                     : (void)::unsetenv("QUORVEL_KEYCHAIN_DIR");
    previousDataHome ? (void)::setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1)
                     : (void)::unsetenv("XDG_DATA_HOME");
}

TEST(TrustedApplicationTest, RecordsTheVerifiedSignatureOfAnExecutable)
{
    auto adHoc = TrustedApplication::fromPath(programs / "ad-hoc");
    ASSERT_TRUE(adHoc) << adHoc.error().message;
    EXPECT_EQ(adHoc->identifier, "app.quorvel.keychain-test");
    EXPECT_EQ(adHoc->teamIdentifier, std::nullopt);
    EXPECT_FALSE(adHoc->hasTrustedAnchor);

    auto team = TrustedApplication::fromPath(programs / "team");
    ASSERT_TRUE(team) << team.error().message;
    EXPECT_EQ(team->teamIdentifier, std::optional<std::string>(QUORVEL_TEST_TEAM_ID));
#ifdef QUORVEL_KEYCHAIN_TEST_ANCHOR_TRUSTED
    // Checked only where the build defines the macro, because the result depends on the anchor
    // compiled into the program.
    EXPECT_TRUE(team->hasTrustedAnchor);
#endif
    // The two copies are the same bytes; only their signatures tell them apart.
    EXPECT_FALSE(adHoc->isSatisfiedBy(*codesign::staticSigningInformation(programs / "team")));
    // The entry was recorded from the stated signature and the caller comes from the full check,
    // so this also shows that both yield the same identity.
    EXPECT_TRUE(team->isSatisfiedBy(*codesign::staticSigningInformation(programs / "team")));

    auto unsignedProgram = TrustedApplication::fromPath(programs / "unsigned");
    ASSERT_FALSE(unsignedProgram);
    EXPECT_EQ(unsignedProgram.error().code, "signature_missing");
    EXPECT_FALSE(TrustedApplication::fromPath(programs / "missing"));
}

// A list names a program by the identity its signature states, without reading the program; a
// copy changed after signing is named all the same, but can never present that identity, since
// a caller is known only from a check of the code it runs.
TEST(TrustedApplicationTest, NamesAProgramByItsSignatureAndTrustsOnlyCheckedCode)
{
    char pattern[] = "/tmp/quorvel-trusted-application-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path directory = pattern;
    const fs::path changed = directory / "team";
    fs::copy_file(programs / "team", changed);
    // The signature lies in a file of its own beside the program, so it is copied too; without it
    // the changed program would have no identity to state.
    fs::copy_file(programs / "team.qsig", directory / "team.qsig");
    // Only the program grows; its signature still describes the old bytes. The temporary stream is
    // closed at the end of this statement, so the change is in the file before it is examined.
    std::ofstream(changed, std::ios::app | std::ios::binary) << "changed after signing";

    auto named = TrustedApplication::fromPath(changed);
    auto original = TrustedApplication::fromPath(programs / "team");
    ASSERT_TRUE(named) << named.error().message;
    ASSERT_TRUE(original) << original.error().message;
    EXPECT_EQ(named->identifier, original->identifier);
    EXPECT_EQ(named->teamIdentifier, original->teamIdentifier);
    EXPECT_EQ(named->hasTrustedAnchor, original->hasTrustedAnchor);
    // The full check compares the program's bytes with the signature, so it fails for the same
    // file that could be named above.
    auto caller = codesign::staticSigningInformation(changed);
    ASSERT_FALSE(caller);
    EXPECT_EQ(caller.error().code, "signature_invalid");
    fs::remove_all(directory);
}

} // namespace
