// Every value formatter on values from the fuzzer: the numbers must match
// the rules worked out with snprintf, and any text through MakeStr must
// read back, through a strict reader of comma-separated values, as exactly
// the text given (with the quote characters of the flag around it).
#include "fuzz/fuzz_input.h"
#include "fuzz/reference_text.h"
#include "log/log_wrapper.h"
#include "support/csv_reader.h"

#include <cstddef>
#include <cstdint>

namespace hublane::fuzz {
namespace {

void CheckStr(const WString& text)
{
    // Exactly the text and its terminator, so a read past it is caught.
    const auto exact = ExactText(text);
    for (bool quote : {false, true}) {
        const WString field = CLogWrapper::MakeStr(exact.get(), quote);
        const auto read = test::ReadCsvRecord(field);
        Expect(read.has_value(), "MakeStr wrote a field that is not valid CSV");
        Expect(read->size() == 1, "MakeStr wrote more than one CSV field");
        ExpectText("MakeStr read back", read->front(), RefStrContent(text, quote));
        ExpectText("MakeStr", field, RefStr(exact.get(), quote));
        ExpectText("MakeStr(null)", CLogWrapper::MakeStr(nullptr, quote), NullText());
    }
}

void CheckNumbers(FuzzedDataProvider& in)
{
    const auto value = in.ConsumeIntegral<std::uint32_t>();
    ExpectText("MakeNum", CLogWrapper::MakeNum(&value), RefNum(value));

    const auto value64 = in.ConsumeIntegral<std::uint64_t>();
    ExpectText("MakeNum64", CLogWrapper::MakeNum64(&value64), RefNum64(value64));
    ExpectText("MakeNum64Alt", CLogWrapper::MakeNum64Alt(&value64), RefNum64(value64));
    ExpectText("MakeHandle", CLogWrapper::MakeHandle(&value64), RefHandle(value64));

    // Any address at all: MakeBin must show it without reading behind it.
    const auto* address = reinterpret_cast<const void*>(in.ConsumeIntegral<std::uintptr_t>());
    ExpectText("MakeBin", CLogWrapper::MakeBin(address), RefAddress(address));

    const auto count = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    const auto words = ConsumeBlock<std::uint32_t>(in, count);
    ExpectText("MakeNumList", CLogWrapper::MakeNumList(words.get(), count), RefNumList(words.get(), count));
    ExpectText("MakeNumList(null)", CLogWrapper::MakeNumList(nullptr, count), NullText());

    const auto length = in.ConsumeIntegralInRange<std::uint32_t>(0, 512);
    const auto bytes = ConsumeBlock<std::uint8_t>(in, length);
    ExpectText("MakeBinHex", CLogWrapper::MakeBinHex(bytes.get(), length), RefBinHex(bytes.get(), length));
    ExpectText("MakeBinHex(null)", CLogWrapper::MakeBinHex(nullptr, length), NullText());

    const std::uint64_t* const null64 = nullptr;
    ExpectText("MakeNum64(null)", CLogWrapper::MakeNum64(null64), NullText());
    ExpectText("MakeNum64Alt(null)", CLogWrapper::MakeNum64Alt(null64), NullText());
    ExpectText("MakeHandle(null)", CLogWrapper::MakeHandle(null64), NullText());
    ExpectText("MakeNum(null)", CLogWrapper::MakeNum(nullptr), NullText());
    ExpectText("MakeBin(null)", CLogWrapper::MakeBin(nullptr), NullText());
}

}  // namespace
}  // namespace hublane::fuzz

// Layout: the numbers are taken from the end of the input, the text is
// whatever is left at the front (see DecodeText).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace hublane::fuzz;
    FuzzedDataProvider in(data, size);
    CheckNumbers(in);
    CheckStr(DecodeText(in.ConsumeRemainingBytes<std::uint8_t>()));
    return 0;
}
