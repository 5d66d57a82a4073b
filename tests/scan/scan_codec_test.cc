#include "scan/scan_codec.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

const std::string kHash(64, 'a');

std::string decode_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(decoded)";
}

TEST(ScanCodec, RoundTripsWithTheStoredLayout) {
    const std::vector<FileEntry> entries = {{"报告/a.docx", 12, "2025-03-01T09:15:02.125000", "项目", kHash},
                                            {"b.txt", 0, "2025-03-01T09:15:02", "项目", ""}};
    const std::string encoded = encode_entries(entries);
    EXPECT_EQ(encoded.rfind(R"([{"path": "报告/a.docx", "size": 12, "modified": "2025-03-01T09:15:02.125000", "label": )", 0),
              0u);
    EXPECT_EQ(decode_entries(encoded), entries);
    const ChangeSet changes{"2025-02-28", {entries[0]}, {}, {entries[1]}, false};
    EXPECT_EQ(encode_changes(changes).rfind(R"({"baseline_date": "2025-02-28", "is_first_run": false, "added": [{)", 0), 0u);
    EXPECT_EQ(decode_changes(encode_changes(changes)), changes);
    const ChangeSet first{std::nullopt, {}, {}, {}, true};
    EXPECT_EQ(encode_changes(first),
              R"({"baseline_date": null, "is_first_run": true, "added": [], "modified": [], "deleted": []})");
    EXPECT_EQ(decode_changes(encode_changes(first)), first);
    // Colons and backslashes are ordinary characters of Linux file names.
    const std::vector<FileEntry> linux_names = {{"会议 10:30.txt", 1, "2025-03-01T09:15:02", "项目", kHash},
                                                {"Re: plan.docx", 2, "2025-03-01T09:15:02", "项目", kHash},
                                                {"a\\b/C:x.txt", 3, "2025-03-01T09:15:02", "项目", kHash}};
    EXPECT_EQ(decode_entries(encode_entries(linux_names)), linux_names);
    // An entry stored without a hash decodes with an empty one.
    EXPECT_EQ(decode_entries(R"([{"path": "a", "size": 1, "modified": "2025-03-01T00:00:00", "label": "L"}])")[0].sha256,
              "");
}

TEST(ScanCodec, StrictDecodingNamesTheProblemAndItsPlace) {
    auto entry = [](const std::string& fields) { return "[{" + fields + "}]"; };
    const std::string ok_tail = R"("modified": "2025-03-01T00:00:00", "label": "L")";
    struct Case {
        std::string payload;
        const char* message;
    };
    const Case entry_cases[] = {
        {"{", "corrupt recovery data: invalid JSON"},
        {"{}", "corrupt recovery data: entries must be an array"},
        {entry(R"("path": "a", "size": 1, )" + ok_tail + R"(, "extra": 1)"),
         "corrupt recovery data: entries[0] must contain path, size, modified, and label, with an optional sha256"},
        {"[3]", "corrupt recovery data: entries[0] must contain path, size, modified, and label, with an optional sha256"},
        {entry(R"("path": "../x", "size": 1, )" + ok_tail), "corrupt recovery data: entries[0].path must be a relative POSIX path"},
        {entry(R"("path": "a/./x", "size": 1, )" + ok_tail), "corrupt recovery data: entries[0].path must be a relative POSIX path"},
        {entry(R"("path": "a\u0000b", "size": 1, )" + ok_tail), "corrupt recovery data: entries[0].path must be a relative POSIX path"},
        {entry(R"("path": "a//b", "size": 1, )" + ok_tail), "corrupt recovery data: entries[0].path must be a relative POSIX path"},
        {entry(R"("path": "/a", "size": 1, )" + ok_tail), "corrupt recovery data: entries[0].path must be a relative POSIX path"},
        {entry(R"("path": "a", "size": true, )" + ok_tail), "corrupt recovery data: entries[0].size must be a non-negative integer"},
        {entry(R"("path": "a", "size": -1, )" + ok_tail), "corrupt recovery data: entries[0].size must be a non-negative integer"},
        {entry(R"("path": "a", "size": 1.0, )" + ok_tail), "corrupt recovery data: entries[0].size must be a non-negative integer"},
        {entry(R"("path": "a", "size": 1, "modified": "soon", "label": "L")"),
         "corrupt recovery data: entries[0].modified must be an ISO datetime"},
        {entry(R"("path": "a", "size": 1, "modified": "2025-03-01T00:00:00", "label": "")"),
         "corrupt recovery data: entries[0].label must be non-empty text"},
        {entry(R"("path": "a", "size": 1, )" + ok_tail + R"(, "sha256": "ABC")"),
         "corrupt recovery data: entries[0].sha256 must be a lowercase SHA-256 hash"},
    };
    for (const Case& c : entry_cases) EXPECT_EQ(decode_error([&] { decode_entries(c.payload); }), c.message) << c.payload;

    const Case change_cases[] = {
        {R"({"baseline_date": null, "is_first_run": true, "added": [], "modified": []})",
         "corrupt recovery data: changes object has invalid fields"},
        {R"({"baseline_date": null, "is_first_run": true, "added": [], "modified": [{}], "deleted": []})",
         "corrupt recovery data: changes.modified[0] must contain path, size, modified, and label, with an optional sha256"},
        {R"({"baseline_date": "2025-02-30", "is_first_run": false, "added": [], "modified": [], "deleted": []})",
         "corrupt recovery data: baseline_date must be an ISO date"},
        {R"({"baseline_date": null, "is_first_run": 0, "added": [], "modified": [], "deleted": []})",
         "corrupt recovery data: is_first_run must be a boolean"},
    };
    for (const Case& c : change_cases) EXPECT_EQ(decode_error([&] { decode_changes(c.payload); }), c.message) << c.payload;
}

}  // namespace
}  // namespace tallwick
