/*
 * Gives each test a private directory of library copies and loads libraries from it by path.
 * StagingDir creates the directory, copies files in and deletes it at the end, while LoadedLibrary
 * owns one library handle. A library should be released before its directory goes, since Windows
 * refuses to delete a loaded file.
 */
#include "support/staging.h"

#include "platform/utf.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <type_traits>

namespace hublane::test {

namespace fs = std::filesystem;

WString ToWString(const fs::path& path)
{
    // This is no template, so both branches must compile on every platform; copying by iterators
    // does so even where WideChar is not wchar_t.
    if constexpr (std::is_same_v<WideChar, wchar_t>) {
        auto wide = path.wstring();
        return WString(wide.begin(), wide.end());
    } else {
        return utf::ToUtf16(path.string());
    }
}

std::string Narrow(const WString& text) { return utf::ToUtf8(text); }

fs::path BuiltLibrary() { return fs::path(HUBLANE_LIBRARY_FILE); }

std::string LibraryFileName(const std::string& baseName) { return baseName + Narrow(LibrarySuffix()); }

fs::path TestLibrary(const std::string& target, const std::string& baseName)
{
    return fs::path(HUBLANE_TESTLIBS_DIR) / target / LibraryFileName(baseName);
}

StagingDir::StagingDir(const std::string& label)
{
    // Shared by all instances in the process, so two directories made in the same clock tick still
    // get different names, such as "fakes-500-0" and "fakes-500-1".
    static std::atomic<unsigned> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // A test that runs part of itself in a child process points the child's
    // staging at a directory of its own, which it removes afterwards.
    WString given;
    fs::path root = ReadEnvironment(kStagingRootVariable, given) ? fs::path(given.begin(), given.end())
                                                                 : fs::temp_directory_path() / "hublane-tests";
    fs::create_directories(root);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            root / (label + "-" + std::to_string(stamp) + "-" + std::to_string(counter.fetch_add(1)));
        // False means the name already exists, and the next attempt takes a new counter value;
        // other errors throw.
        if (fs::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a staging directory");
}

StagingDir::~StagingDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

fs::path StagingDir::Add(const fs::path& source, const fs::path& name)
{
    fs::path target = m_path / name;
    // The name may contain subdirectories, which copy_file would not create itself.
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
}

fs::path StagingDir::AddHublane() { return Add(BuiltLibrary(), HUBLANE_LIBRARY_STAGED_NAME); }

bool LoadedLibrary::Load(const fs::path& path)
{
    // Releasing first means a failed load leaves the handle null, not pointing at the previous
    // library.
    Release();
    m_library = LoadLibraryByPath(ToWString(path));
    return m_library != nullptr;
}

void LoadedLibrary::Release()
{
    if (m_library != nullptr) {
        ReleaseLibrary(m_library);
        m_library = nullptr;
    }
}

}  // namespace hublane::test
