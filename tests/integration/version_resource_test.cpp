// The DLL's version resource, read the way Windows tools read it.
#include "support/staging.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace hublane::test {
namespace {

TEST(VersionResource, FileAndProductVersionRead3_12_0_0)
{
    std::wstring path = BuiltLibrary().wstring();
    DWORD ignored = 0;
    // A size of zero means the file has no version resource or cannot be read.
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    // Must outlive the checks: the pointers VerQueryValueW hands back point into this buffer.
    std::vector<unsigned char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_NE(fixed, nullptr);
    // Each half packs two numbers of 16 bits, the more significant in the high word: 3.12 is
    // 0x0003000C, and the trailing 0.0 makes the low half zero.
    EXPECT_EQ(fixed->dwFileVersionMS, (3u << 16) | 12u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, (3u << 16) | 12u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);

    wchar_t* text = nullptr;
    // The strings are stored apart from the numbers above and can differ from them, so both are
    // checked.
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, L"3.12.0.0");
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, L"3.12.0.0");
}

}  // namespace
}  // namespace hublane::test
