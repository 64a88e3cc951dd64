// The front door's settings as the environment gives them.
#include "http/server_settings.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

// Sets (or, for nullopt, removes) one environment variable for the life of
// the object, and puts back what was there.
class scoped_variable {
public:
    // The old value is copied before anything is set, because setenv may overwrite or free the
    // text that getenv points to. Only the pointer to the name is kept, so the name must outlive
    // the object; the callers pass string literals.
    scoped_variable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    // With nothing saved, old_ is nullopt and the variable is removed again. Objects on one
    // variable may overlap in a scope, since they are destroyed in reverse order and each restores
    // what it found.
    ~scoped_variable() { set(old_); }
    // A copy would put the old value back a second time, at the end of its own life.
    scoped_variable(const scoped_variable&) = delete;
    scoped_variable& operator=(const scoped_variable&) = delete;

private:
    // An empty string is set as an empty value, which the code under test can tell from an unset
    // variable.
    void set(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> old_;
};

struct timeout_case_t {
    std::optional<std::string> value;
    // Zero is free to mark a refusal because the smallest accepted result is 1 ms.
    long long milliseconds;  // 0: refused
};

TEST(SettingsFromEnvironment, RequestTimeoutIsAPositiveNumberOfSecondsUpToADay) {
    // Unset and empty both give the default. A part of a millisecond is not dropped: 0.0001 s is
    // 0.1 ms and gives 1, 0.0015 s is 1.5 ms and gives 2. White space is taken before the number
    // but not after it, and 1e400 is beyond the range of a double.
    const std::vector<timeout_case_t> cases = {
        {std::nullopt, 5000},
        {"", 5000},
        {"1", 1000},
        {"2.5", 2500},
        {"0.0001", 1},
        {"0.0015", 2},
        {"1e1", 10000},
        {" 3", 3000},
        {"86400", 86400000},
        {"0", 0},
        {"-1", 0},
        {"abc", 0},
        {"5s", 0},
        {"3 ", 0},
        {"nan", 0},
        {"inf", 0},
        {"86401", 0},
        {"1e400", 0},
    };
    // Removed so that a value in the runner's own environment cannot reach the check for empty
    // origins below.
    scoped_variable no_origins("VISTREL_ALLOWED_ORIGINS", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        scoped_variable timeout("VISTREL_REQUEST_TIMEOUT", c.value);
        if (c.milliseconds == 0) {
            try {
                settings_from_environment();
                // This records the failure without throwing or returning, so the remaining cases
                // still run.
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                // The whole message is compared, with the value quoted as it was given. A refused
                // case must therefore have a value, as the dereference needs one.
                EXPECT_EQ(std::string(e.what()),
                          "VISTREL_REQUEST_TIMEOUT must be a number of seconds above 0 and at "
                          "most 86400, not '" +
                              *c.value + "'");
            }
        } else {
            const server_settings_t settings = settings_from_environment();
            EXPECT_EQ(settings.request_timeout.count(), c.milliseconds);
            EXPECT_TRUE(settings.allowed_origins.empty());
        }
    }
}

struct origins_case_t {
    std::optional<std::string> value;
    std::vector<std::string> origins;
};

TEST(SettingsFromEnvironment, AllowedOriginsAreSeparatedByCommasOrWhiteSpace) {
    // Runs of mixed separators yield no empty entries, and the order is kept. Entries are not
    // checked or changed: the semicolon does not separate, and upper case stays.
    const std::vector<origins_case_t> cases = {
        {std::nullopt, {}},
        {"", {}},
        {"http://a.example", {"http://a.example"}},
        {"http://a.example, http://b.example:8080", {"http://a.example", "http://b.example:8080"}},
        {" ,\thttp://a\n\nnull,,http://b ", {"http://a", "null", "http://b"}},
        {", \t\n", {}},
        {"HTTP://A;x=1", {"HTTP://A;x=1"}},
    };
    scoped_variable no_timeout("VISTREL_REQUEST_TIMEOUT", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        scoped_variable origins("VISTREL_ALLOWED_ORIGINS", c.value);
        const server_settings_t settings = settings_from_environment();
        EXPECT_EQ(settings.allowed_origins, c.origins);
        EXPECT_EQ(settings.request_timeout.count(), 5000);
    }
}

struct token_case_t {
    const char* name;
    std::string content;
    mode_t mode;
    std::string token;    // when accepted
    // Empty means that the token must be accepted; the loop chooses its branch by this field.
    std::string refusal;  // part of the message otherwise
};

TEST(SettingsFromEnvironment, TokenIsTheFirstLineOfAPrivateFile) {
    const std::string sixteen = "0123456789abcdef";
    const std::string longest(max_token_bytes, 't');
    // Both limits are tried from each side: 16 and 4096 bytes pass, 15 and 4097 do not. The line
    // ending is not part of the token, and text after the first line is ignored.
    const std::vector<token_case_t> cases = {
        {"sixteen bytes", sixteen, 0600, sixteen, ""},
        {"line feed", sixteen + "\n", 0400, sixteen, ""},
        {"carriage return and line feed", sixteen + "\r\nsecond line", 0600, sixteen, ""},
        {"4096 bytes", longest + "\n", 0600, longest, ""},
        {"fifteen bytes", sixteen.substr(1), 0600, "", "shorter than 16 bytes"},
        {"4097 bytes", longest + "t", 0600, "", "longer than 4096 bytes"},
        {"empty", "", 0600, "", "is empty"},
        {"empty first line", "\n" + sixteen, 0600, "", "holds no token on its first line"},
        {"a space", sixteen + " x", 0600, "", "only visible ASCII"},
        {"a tab", sixteen + "\tx", 0600, "", "only visible ASCII"},
        {"a byte above ASCII", sixteen + "\xc3\xa9", 0600, "", "only visible ASCII"},
        {"readable by others", sixteen, 0604, "", "(mode 0604)"},
        {"writable by the group", sixteen, 0620, "", "(mode 0620)"},
    };
    scoped_variable no_listen("VISTREL_LISTEN", std::nullopt);
    const TempDir directory;
    const std::string path = directory / "token";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        // The mode is set explicitly because the umask limits the bits of a new file, and
        // truncating an existing one leaves its mode as it was.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        scoped_variable token_file("VISTREL_TOKEN_FILE", path);
        if (c.refusal.empty()) {
            EXPECT_EQ(settings_from_environment().token, c.token);
            continue;
        }
        try {
            settings_from_environment();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            // Searching backwards from position 0 can only match at the start, so this is a test
            // for a prefix.
            EXPECT_EQ(message.rfind("VISTREL_TOKEN_FILE: '" + path + "'", 0), 0u) << message;
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
            // The message must not give the token away. The last fifteen bytes are looked for, so
            // that the fifteen-byte case is covered as well as the longer ones.
            EXPECT_EQ(message.find(sixteen.substr(1)), std::string::npos) << message;
        }
    }
}

// A POSIX ACL as the kernel stores it: entries of a tag, permissions and id.
std::string posix_acl(const std::vector<std::array<uint32_t, 3>>& entries) {
    std::string bytes;
    // Writes the low byte first, whatever the host's byte order: put(0x10, 2) appends 10 00.
    const auto put = [&bytes](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
    };
    // The version number comes first, then 8 bytes for each entry, so five entries make 44 bytes.
    put(2, 4);
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return bytes;
}

TEST(SettingsFromEnvironment, TokenFileMayBeSharedWithThisUserByAnAcl) {
    // The kernel wants entries in ascending order of tag, and a mask once a user is named. The
    // last constant fills the id of entries that have none.
    constexpr uint32_t user_obj = 1, user = 2, group_obj = 4, mask = 0x10, other = 0x20,
                       nobody = 0xffffffff;
    const uint32_t me = geteuid();
    // With a mask present, the group bits of the file's mode show the mask. The first three cases
    // thus all read as 0640, and only the entries tell them apart. In the last, 4 under a mask of
    // 0 grants nothing.
    const struct {
        const char* name;
        std::vector<std::array<uint32_t, 3>> acl;
        bool accepted;
    } cases[] = {
        {"this user may read",
         {{user_obj, 6, nobody},
          {user, 4, me},
          {group_obj, 0, nobody},
          {mask, 4, nobody},
          {other, 0, nobody}},
         true},
        {"another user may read",
         {{user_obj, 6, nobody},
          {user, 4, me + 1},
          {group_obj, 0, nobody},
          {mask, 4, nobody},
          {other, 0, nobody}},
         false},
        {"the group may read",
         {{user_obj, 6, nobody},
          {user, 4, me},
          {group_obj, 4, nobody},
          {mask, 4, nobody},
          {other, 0, nobody}},
         false},
        {"another user's grant masked out",
         {{user_obj, 6, nobody},
          {user, 4, me + 1},
          {group_obj, 0, nobody},
          {mask, 0, nobody},
          {other, 0, nobody}},
         true},
    };
    scoped_variable no_listen("VISTREL_LISTEN", std::nullopt);
    const TempDir directory;
    const std::string path = directory / "token";
    scoped_variable token_file("VISTREL_TOKEN_FILE", path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file starts without the previous case's ACL; with one in place, chmod would change
        // the mask instead of the group's entry.
        unlink(path.c_str());
        std::ofstream(path) << "0123456789abcdef\n";
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        const std::string acl = posix_acl(c.acl);
        if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            // Only a file system without ACLs excuses the test; another error fails it. The skip
            // leaves the whole test, not just this case.
            ASSERT_EQ(errno, ENOTSUP);
            GTEST_SKIP() << "the file system of /tmp has no POSIX ACLs";
        }
        if (c.accepted) {
            EXPECT_EQ(settings_from_environment().token, "0123456789abcdef");
        } else {
            EXPECT_THROW(settings_from_environment(), std::invalid_argument);
        }
    }
}

TEST(SettingsFromEnvironment, ListenAddressIsAnIpv4AddressInDottedDecimal) {
    scoped_variable no_token("VISTREL_TOKEN_FILE", std::nullopt);
    for (const char* address : {"127.0.0.1", "0.0.0.0", "127.45.6.7"}) {
        scoped_variable listen("VISTREL_LISTEN", std::string(address));
        EXPECT_EQ(settings_from_environment().listen_address, address);
    }
    // In turn: a name, too few parts, a leading zero, a part above 255, IPv6, and a leading space,
    // which the timeout would accept.
    for (const char* address :
         {"localhost", "127.1", "127.0.0.01", "1.2.3.256", "::1", " 1.2.3.4"}) {
        scoped_variable listen("VISTREL_LISTEN", std::string(address));
        EXPECT_THROW(settings_from_environment(), std::invalid_argument) << address;
    }
    // An address of the documentation range, which no machine is given.
    scoped_variable elsewhere("VISTREL_LISTEN", std::string("192.0.2.1"));
    try {
        settings_from_environment();
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        // The address is well formed, so the exact text shows that it was refused for not being
        // local rather than for its form.
        EXPECT_STREQ(e.what(), "VISTREL_LISTEN: 192.0.2.1 is not an address of this machine");
    }
    // Laid over the variable set above and destroyed before it, so the original value still comes
    // back last.
    scoped_variable unset("VISTREL_LISTEN", std::nullopt);
    EXPECT_EQ(settings_from_environment().listen_address, "");
}

}  // namespace
