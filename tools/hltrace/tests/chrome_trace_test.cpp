// The Chrome trace: valid JSON read back by a JSON library, one
// slice per call that nests per thread as the calls did, instants for the
// other records, and the record's fields in the args.
#include "trace_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace hublane::hltrace {
namespace {

using Json = nlohmann::json;
using test::Record;

// Runs `hltrace chrome` on the files and parses what it printed. A nonzero exit or bad JSON is
// recorded as a test failure but not thrown.
Json ReadChrome(const std::vector<std::string>& files)
{
    std::vector<std::string> args{"chrome"};
    args.insert(args.end(), files.begin(), files.end());
    auto run = test::Hltrace(args);
    EXPECT_EQ(run.code, 0) << run.err;
    // Strict RFC 8259; no exception, a discarded value on a fault.
    Json document = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << "not JSON:\n" << run.out;
    // A discarded value becomes an empty object, so the lookups that follow find nothing and
    // report their own failures.
    return document.is_discarded() ? Json::object() : document;
}

// The member of an object, or null when absent (or not an object).
const Json* Find(const Json& value, const char* key)
{
    if (!value.is_object()) {
        return nullptr;
    }
    auto member = value.find(key);
    return member != value.end() ? &*member : nullptr;
}

// The result refers into the document, or to a static empty array when "traceEvents" is absent or
// not an array. The caller must keep the document alive and unchanged while it uses the events. A
// missing list is recorded as a failure here, which is what tells it apart from a list that is
// empty.
const Json& Events(const Json& document)
{
    static const Json kNone = Json::array();
    const Json* events = Find(document, "traceEvents");
    EXPECT_TRUE(events != nullptr && events->is_array());
    return events != nullptr && events->is_array() ? *events : kNone;
}

// An absent or non-text member yields "<key missing>" and not an empty string, so a comparison
// with "" passes only when the member is really there and empty.
std::string Text(const Json& event, const char* key)
{
    const Json* member = Find(event, key);
    return member != nullptr && member->is_string() ? member->get<std::string>()
                                                    : "<" + std::string(key) + " missing>";
}

// Records a failure and returns -1 when the member is absent or not a number. In LayoutFault a
// slice without "dur" therefore also comes out as lasting less than nothing.
double Number(const Json& event, const char* key)
{
    const Json* member = Find(event, key);
    EXPECT_TRUE(member != nullptr && member->is_number()) << key;
    return member != nullptr && member->is_number() ? member->get<double>() : -1;
}

// Missing args are not a failure here: the empty object makes the later Text or Find on it come
// back as missing.
const Json& Args(const Json& event)
{
    static const Json kNone = Json::object();
    const Json* args = Find(event, "args");
    return args != nullptr ? *args : kNone;
}

// Gathers the phase "X" events of that name in file order. The pointers lead into the document, so
// it must outlive them.
std::vector<const Json*> Slices(const Json& document, const std::string& name)
{
    std::vector<const Json*> slices;
    for (const auto& event : Events(document)) {
        if (Text(event, "ph") == "X" && Text(event, "name") == name) {
            slices.push_back(&event);
        }
    }
    return slices;
}

// Every event has the members a viewer needs, and the slices of each thread
// either lie inside one another or one after the other. Empty when so.
std::string LayoutFault(const Json& document)
{
    struct Slice {
        double start;
        double end;
        std::string name;
    };
    // Keyed by pid and tid together, since slices have to nest only within one thread of one
    // process.
    std::map<std::pair<double, double>, std::vector<Slice>> threads;
    for (const auto& event : Events(document)) {
        for (const char* key : {"name", "ph", "cat"}) {
            if (Find(event, key) == nullptr || !Find(event, key)->is_string()) {
                return std::string("an event without a text ") + key;
            }
        }
        for (const char* key : {"ts", "pid", "tid"}) {
            if (Find(event, key) == nullptr || !Find(event, key)->is_number()) {
                return std::string("an event without a number ") + key;
            }
        }
        const std::string phase = Text(event, "ph");
        // An instant has no duration and cannot overlap anything, so only its common members are
        // checked.
        if (phase == "i") {
            continue;
        }
        if (phase != "X") {
            return "an event of phase " + phase;
        }
        const double dur = Number(event, "dur");
        if (dur < 0) {
            return Text(event, "name") + " lasts less than nothing";
        }
        const double ts = Number(event, "ts");
        threads[{Number(event, "pid"), Number(event, "tid")}].push_back({ts, ts + dur, Text(event, "name")});
    }
    for (auto& [thread, slices] : threads) {
        // At equal starts the longer slice goes first, so that a caller precedes the calls inside
        // it. With 0..4 ahead of 0..10, the longer one would be taken for an overlap, as 10 lies
        // past 4.
        std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        std::vector<const Slice*> open;
        for (const auto& slice : slices) {
            // Slices that ended by this start are no longer around it. Touching counts as one
            // after the other, so a slice of zero length is dropped as soon as the next one starts
            // at the same time.
            while (!open.empty() && slice.start >= open.back()->end) {
                open.pop_back();
            }
            // Checking the innermost open slice is enough, because each one on the stack ends no
            // later than the one below it. 100..120 followed by 110..130 is a fault: 110 lies
            // inside the first, but 130 is past its end.
            if (!open.empty() && slice.end > open.back()->end) {
                return slice.name + " overlaps the end of " + open.back()->name;
            }
            open.push_back(&slice);
        }
    }
    return {};
}

TEST(ChromeTrace, HasASlicePerCallAndAnInstantPerOtherRecord)
{
    test::TraceFiles files;
    const Json document = ReadChrome(test::MakeSession().Files(files));
    EXPECT_EQ(LayoutFault(document), "");

    std::map<std::string, std::size_t> phases;
    for (const auto& event : Events(document)) {
        ++phases[Text(event, "ph")];
    }
    // LayoutFault has let only phases "X" and "i" through, so these two counts cover every event.
    EXPECT_EQ(phases["X"], 8u);
    EXPECT_EQ(phases["i"], 4u);  // the event and three trace-log records

    // HL_Terminate's slice holds the two Close slices, the first of which
    // spans the two files.
    auto terminate = Slices(document, "CHublane::Terminate");
    auto closes = Slices(document, "CHublane::Close");
    ASSERT_EQ(terminate.size(), 1u);
    ASSERT_EQ(closes.size(), 2u);
    // Timestamps are absolute microseconds, so the session's base is added to the offset.
    // Terminate runs from 100 to 200 and so encloses the Close slices at 110..120 and 130..150
    // checked below.
    EXPECT_EQ(Number(*terminate[0], "ts"), static_cast<double>(test::kBaseMicros + 100));
    EXPECT_EQ(Number(*terminate[0], "dur"), 100);
    EXPECT_EQ(Number(*terminate[0], "tid"), 1);
    EXPECT_EQ(Number(*terminate[0], "pid"), test::kPid);
    std::vector<std::pair<double, double>> closeTimes;
    for (const auto* close : closes) {
        closeTimes.emplace_back(Number(*close, "ts") - static_cast<double>(test::kBaseMicros),
                                Number(*close, "dur"));
    }
    // Sorted so that the check does not depend on the order in which the two slices were written.
    std::sort(closeTimes.begin(), closeTimes.end());
    EXPECT_EQ(closeTimes, (std::vector<std::pair<double, double>>{{110, 10}, {130, 20}}));
    EXPECT_EQ(Text(Args(*terminate[0]), "handle"), "");
    EXPECT_EQ(Text(Args(*terminate[0]), "result"), "HL_OK");

    // The args keep the record's fields: quotes, the comma and the line break come back unchanged.
    auto extend = Slices(document, "CHublane::ExtendFunction");
    ASSERT_EQ(extend.size(), 1u);
    const Json& args = Args(*extend[0]);
    EXPECT_EQ(Text(args, "result"), "module code 0x1234");
    EXPECT_EQ(Text(args, "handle"), "1");
    // The fields start at the "->" or "<-" marker, the file's fifth column. Handle, result and
    // function follow at 1, 2 and 3, and the arguments from 4, so index 7 is the fourth argument.
    for (const char* line : {"entry", "exit"}) {
        const Json* fields = Find(args, line);
        ASSERT_NE(fields, nullptr) << line;
        // Must stop the test on a mismatch, since the indexing below needs the elements to exist.
        ASSERT_EQ(fields->size(), 12u) << line;
        EXPECT_EQ((*fields)[0].get<std::string>(), std::string(line) == "entry" ? "->" : "<-");
        EXPECT_EQ((*fields)[3].get<std::string>(), "CHublane::ExtendFunction");
        EXPECT_EQ((*fields)[7].get<std::string>(), test::kQuotedArgument);
    }
    EXPECT_NE(Text(args, "entry line").find("app-4242.1.csv:11"), std::string::npos);

    const Json* event = nullptr;
    // Slices looks only at phase "X", so the instant is searched for by name here.
    for (const auto& e : Events(document)) {
        if (Text(e, "name") == "Event 40000003") {
            event = &e;
        }
    }
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Text(*event, "ph"), "i");
    // Scope "t" ties the instant to its thread in the viewer.
    EXPECT_EQ(Text(*event, "s"), "t");
    EXPECT_EQ(Number(*event, "tid"), 9);
    EXPECT_EQ(Text(Args(*event), "class"), "status");
    EXPECT_EQ(Text(Args(*event), "words"), "3:20");
    EXPECT_EQ(Text(Args(*event), "data"), "41 0d ff");
    EXPECT_EQ(Text(Args(*event), "user data"), "2a");
}

TEST(ChromeTrace, SlicesNestWhenTheClockGoesBackOrLinesAreMissing)
{
    test::TraceFiles files;
    const Json document = ReadChrome(
        {files.Write("t.csv", {
                                  Record(100, 1, "->,1,,CHublane::Send,1"),
                                  Record(50, 1, "->,1,,CHublane::Lock,1"),  // the clock was set back
                                  Record(60, 1, "<-,1,0,CHublane::Lock,1"),
                                  Record(65, 1, "->,1,,CHublane::Unlock,1"),
                                  Record(70, 1, "<-,1,0,CHublane::Unlock,1"),
                                  Record(120, 1, "<-,1,0,CHublane::Send,1"),
                                  Record(130, 1, "->,1,,CHublane::Close,1"),
                                  Record(140, 1, "->,1,,CHublane::PortClose,1"),  // exit line lost
                                  Record(150, 1, "<-,1,0,CHublane::Close,1"),
                                  Record(155, 1, "<-,1,0,CHublane::ResetDevice,1"),  // entry line lost
                                  Record(160, 1, "->,2,,CHublane::Open,a,b"),        // still running at the end
                                  Record(170, 1, "->,2,,CHublane::PortOpen,2,a"),
                                  Record(300, 5, "Event,7ffa0000,,cb,10000000,0,NULL,0,7ff0,NULL"),
                              })});
    EXPECT_EQ(LayoutFault(document), "");
    // Gives a slice's offset from the base and its duration. If there is no such slice, the pair
    // of -1 fails the comparison as well.
    auto at = [&](const char* name) {
        auto slices = Slices(document, name);
        EXPECT_EQ(slices.size(), 1u) << name;
        return slices.empty() ? std::make_pair(-1.0, -1.0)
                              : std::make_pair(Number(*slices[0], "ts") - static_cast<double>(test::kBaseMicros),
                                               Number(*slices[0], "dur"));
    };
    using Span = std::pair<double, double>;
    EXPECT_EQ(at("CHublane::Send"), Span(100, 20));
    // Lock was stamped 50 to 60, before the Send that encloses it began at 100. Both ends are held
    // at 100, which leaves a zero-length slice inside Send; Unlock at 65 to 70 goes the same way.
    EXPECT_EQ(at("CHublane::Lock"), Span(100, 0));
    EXPECT_EQ(at("CHublane::Unlock"), Span(100, 0));
    // Without an exit line, PortClose ends with the Close around it: 150 - 140 = 10.
    EXPECT_EQ(at("CHublane::PortClose"), Span(140, 10));
    // With only an exit line the start is unknown, so the slice has no length and sits at the time
    // of that line.
    EXPECT_EQ(at("CHublane::ResetDevice"), Span(155, 0));
    // Calls still running last until the latest record of the trace, here the event at 300 on
    // another thread: 300 - 160 = 140, and 300 - 170 = 130 for PortOpen.
    EXPECT_EQ(at("CHublane::Open"), Span(160, 140));
    EXPECT_EQ(at("CHublane::PortOpen"), Span(170, 130));
    struct Incomplete {
        const char* name;
        const char* text;
    };
    // The wording differs by case: PortClose's caller returned, so its exit line is missing, while
    // Open may simply not have finished.
    for (const auto& [name, text] : {Incomplete{"CHublane::PortClose", "exit line missing"},
                                     Incomplete{"CHublane::ResetDevice", "entry line missing"},
                                     Incomplete{"CHublane::Open", "no exit line"}}) {
        auto slices = Slices(document, name);
        ASSERT_EQ(slices.size(), 1u);
        EXPECT_NE(Text(Args(*slices[0]), "incomplete").find(text), std::string::npos) << name;
    }
    // A whole call must not have the member at all, hence Find and not Text.
    EXPECT_EQ(Find(Args(*Slices(document, "CHublane::Send")[0]), "incomplete"), nullptr);
}

TEST(ChromeTrace, AnEmptyTraceIsAnEmptyEventList)
{
    test::TraceFiles files;
    const Json document = ReadChrome({files.WriteBytes("empty.csv", "")});
    // Events also checks that the array is present, so a document without "traceEvents" would not
    // pass as empty.
    EXPECT_TRUE(Events(document).empty());
}

}  // namespace
}  // namespace hublane::hltrace
