// Test support: fresh staging directories holding the libraries under test,
// and loading them by path as an application would.
#pragma once

#include "platform/platform.h"

#include <filesystem>
#include <string>

namespace hublane::test {

// The platform's wide text for a file system path.
WString ToWString(const std::filesystem::path& path);
std::string Narrow(const WString& text);

// Where the build put the library under test and the test libraries.
std::filesystem::path BuiltLibrary();
std::filesystem::path TestLibrary(const std::string& target, const std::string& baseName);
// "Name" + platform suffix.
std::string LibraryFileName(const std::string& baseName);

// Where staging directories are made when this environment variable is
// set (else in the system's temporary directory).
constexpr const char* kStagingRootVariable = "HUBLANE_TEST_STAGING_ROOT";

// A new, empty directory, removed with its content on destruction.
class StagingDir {
public:
    explicit StagingDir(const std::string& label = "stage");
    ~StagingDir();
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // Copies a file into the directory under the given name; returns the copy.
    std::filesystem::path Add(const std::filesystem::path& source, const std::filesystem::path& name);
    // Copies the library under test in; returns the copy.
    std::filesystem::path AddHublane();

private:
    std::filesystem::path m_path;
};

// A library loaded by path, released on destruction (unless released before).
class LoadedLibrary {
public:
    LoadedLibrary() = default;
    explicit LoadedLibrary(const std::filesystem::path& path) { Load(path); }
    ~LoadedLibrary() { Release(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool Loaded() const { return m_library != nullptr; }
    LibraryHandle Handle() const { return m_library; }
    void* Entry(const char* name) const { return ResolveEntry(m_library, name); }
    template <class Fn>
    Fn Get(const char* name) const
    {
        return reinterpret_cast<Fn>(Entry(name));
    }
    // Releases what is loaded, then loads the path; true on success.
    bool Load(const std::filesystem::path& path);
    void Release();

private:
    LibraryHandle m_library = nullptr;
};

}  // namespace hublane::test
