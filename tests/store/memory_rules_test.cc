#include "store/memory_rules.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

std::string problem(const std::string& field, const Json& value) {
    try {
        validate_memory_value(field, value);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

TEST(MemoryRules, ValueCheckRulesInOrder) {
    struct Case {
        const char* field;
        Json value;
        const char* message;
    };
    const Case cases[] = {
        {"title", 5, "memory title must be a string"},
        {"title", " \n\u3000", "memory title must not be empty"},
        {"title", std::string(500, 'a'), ""},
        {"title", std::string(501, 'a'), "memory title exceeds its maximum length"},
        {"report_date", "2025-03-011", "memory report_date exceeds its maximum length"},
        {"content", "ok\tline\r\n", ""},
        {"content", "bell\x07", "memory content contains control characters"},
        {"content", "updated (/home/user/notes)", "memory must not contain absolute paths"},
        {"content", "updated notes/a.md", ""},
        {"content", "see C:\\Users\\me", "memory must not contain absolute paths"},
        {"content", "share \\\\server\\docs", "memory must not contain absolute paths"},
        {"content", "/etc/passwd at start", "memory must not contain absolute paths"},
        {"content", "a lone / slash", ""},
        {"content", "MY_SERVICE_API_KEY: abc", "memory must not contain credentials"},
        {"content", "password=hunter2", "memory must not contain credentials"},
        {"content", "secret_key=value", ""},
        {"content", "token=", ""},
        {"content", "key sk-abcdefgh12345678", "memory must not contain credentials"},
        {"content", "AKIAABCDEFGHIJKLMNOP", "memory must not contain credentials"},
        {"content", "Authorization Bearer abcdefghijklmnop", "memory must not contain credentials"},
        {"content", "-----BEGIN RSA PRIVATE KEY-----", "memory must not contain credentials"},
        {"content", "important notes", ""},
        {"content", "import os", "memory content must be a work summary, not source code"},
        {"content", "notes\n```python", "memory content must be a work summary, not source code"},
        {"content", "  def run(self, x) -> int:", "memory content must be a work summary, not source code"},
        {"content", "export async function go(a) {", "memory content must be a work summary, not source code"},
        {"content", "const f = (x) => x", "memory content must be a work summary, not source code"},
        {"content", "if (ready) {", "memory content must be a work summary, not source code"},
        {"content", "from pkg.sub import thing", "memory content must be a work summary, not source code"},
        {"title", "import os", ""},  // only content is tested for code
    };
    for (const Case& c : cases) EXPECT_EQ(problem(c.field, c.value), c.message) << c.field << ": " << c.value;
}

TEST(MemoryRules, PredicateAgreesWithTheCheck) {
    EXPECT_TRUE(is_safe_memory_value("content", "完成客户回访表"));
    EXPECT_FALSE(is_safe_memory_value("content", "see /srv/data/x"));
}

}  // namespace
}  // namespace tallwick
