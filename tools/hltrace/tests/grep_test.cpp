// Picking records out: by connection, function or result, in order, as
// they stand in the files.
#include "trace_files.h"

#include <gtest/gtest.h>

namespace hublane::hltrace {
namespace {

TEST(Grep, PrintsTheMatchingCallRecordsAsTheyStandInTheFiles)
{
    test::TraceFiles files;
    const auto session = test::MakeSession();
    const auto paths = session.Files(files);
    // The session's records by position: older file first, then the newer.
    std::vector<std::string> all = session.older;
    all.insert(all.end(), session.newer.begin(), session.newer.end());

    struct Case {
        std::vector<std::string> filter;
        std::vector<std::size_t> records;
    };
    const Case cases[] = {
        // One connection, across both files; events and trace-log records carry no connection.
        {{"--handle", "1"}, {1, 2, 3, 5, 10, 11, 13, 15}},
        {{"--handle=0x2"}, {4, 6, 7, 9, 16, 17}},
        // One function, however it is named.
        {{"--function", "CHublane::Close"}, {13, 15, 16, 17}},
        {{"--function", "Close"}, {13, 15, 16, 17}},
        {{"--function=HL_Close"}, {13, 15, 16, 17}},
        {{"--function", "Terminate"}, {12, 18}},
        // One result: exit lines only, by name or code.
        {{"--result", "HL_ERR_NOT_LOCKED"}, {9}},
        {{"--result", "0x80000005"}, {9}},
        {{"--result", "1234"}, {11}},
        {{"--result", "hl_ok", "--function", "Open"}, {2, 6}},
        // Conditions together: all must hold.
        {{"--handle", "2", "--function", "Send"}, {7, 9}},
        {{"--handle", "2", "--result", "HL_ERR_NOT_LOCKED", "--function", "Lock"}, {}},
        {{"--handle", "ff"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.filter));
        std::vector<std::string> args{"grep"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        args.insert(args.end(), paths.begin(), paths.end());
        std::vector<std::string> expected;
        for (std::size_t i : c.records) {
            expected.push_back(all[i]);
        }
        auto run = test::Hltrace(args);
        EXPECT_EQ(run.code, expected.empty() ? 1 : 0) << "as grep: 1 when nothing matched";
        EXPECT_EQ(run.err, "");
        // Byte for byte: CR LF ends, and the quoted line break of ExtendFunction's argument.
        EXPECT_EQ(run.out, test::Join(expected));
    }
}

TEST(Grep, LeavesMalformedRecordsOutAndSaysWhere)
{
    test::TraceFiles files;
    const auto path = files.WriteBytes("t.csv", test::Join({
                                                    test::Record(1, 1, "->,1,,CHublane::Lock,1"),
                                                    test::Record(2, 1, "->,1,CHublane::Lock,1"),
                                                    test::Record(3, 1, "<-,1,0,CHublane::Lock,1"),
                                                }));
    auto run = test::Hltrace({"grep", "--handle", "1", path});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, test::Join({test::Record(1, 1, "->,1,,CHublane::Lock,1"),
                                   test::Record(3, 1, "<-,1,0,CHublane::Lock,1")}));
    EXPECT_EQ(run.err, path + ":2: malformed record: expected an empty result column in field 7 of an entry line, "
                              "found \"CHublane::Lock\"\n");
}

}  // namespace
}  // namespace hublane::hltrace
