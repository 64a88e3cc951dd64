// The front door's settings as the environment gives them.
#include "http/server_settings.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sets (or, for nullopt, removes) one environment variable for the life of
// the object, and puts back what was there.
class scoped_variable {
public:
    scoped_variable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~scoped_variable() { set(old_); }
    scoped_variable(const scoped_variable&) = delete;
    scoped_variable& operator=(const scoped_variable&) = delete;

private:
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
    long long milliseconds;  // 0: refused
};

TEST(SettingsFromEnvironment, RequestTimeoutIsAPositiveNumberOfSecondsUpToADay) {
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
    scoped_variable no_origins("VISTREL_ALLOWED_ORIGINS", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        scoped_variable timeout("VISTREL_REQUEST_TIMEOUT", c.value);
        if (c.milliseconds == 0) {
            try {
                settings_from_environment();
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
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

}  // namespace
