// The text of a record as it is built, and the one rule that every writer
// of a line, of an argument list and of a joined value follows when it
// appends to it.
#pragma once

#include "platform/platform.h"

#include <hublane/hublane.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace hublane {

// The platform room's wide text is the public interface's.
static_assert(std::is_same_v<WideChar, HL_WCHAR>, "WideChar is HL_WCHAR");

// A record's text while it is built: on the stack while it fits kInline
// characters, which every call record and every event record without
// large data does, so that an ordinary line costs no allocation; a longer
// one moves to the heap. Only that move can fail (std::bad_alloc); the
// text is then as it was before the append that failed.
// The inline buffer is written before it is read.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
class CRecordText {
public:
    static constexpr std::size_t kInline = 384;

    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): see above
    CRecordText() noexcept = default;
    CRecordText(const CRecordText&) = delete;
    CRecordText& operator=(const CRecordText&) = delete;

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    HL_WCHAR* data() noexcept { return m_data; }
    const HL_WCHAR* data() const noexcept { return m_data; }
    // The text, NUL-terminated.
    const HL_WCHAR* c_str() noexcept
    {
        m_data[m_size] = 0;  // there is always room for it
        return m_data;
    }
    WString ToString() const { return WString(m_data, m_size); }

    // Room for count characters in all (and the terminator).
    void reserve(std::size_t count)
    {
        if (count >= m_capacity) {
            Grow(count);
        }
    }
    // Cuts the text to count characters, or extends it by characters that
    // the caller then writes (see Extend).
    void resize(std::size_t count)
    {
        reserve(count);
        m_size = count;
    }
    // Makes the text count characters longer and returns where they go.
    HL_WCHAR* Extend(std::size_t count)
    {
        reserve(m_size + count);
        HL_WCHAR* at = m_data + m_size;
        m_size += count;
        return at;
    }
    void push_back(HL_WCHAR c)
    {
        if (m_size + 1 >= m_capacity) {
            Grow(m_size + 1);
        }
        m_data[m_size++] = c;
    }
    void append(const HL_WCHAR* text, std::size_t count)
    {
        std::memcpy(Extend(count), text, count * sizeof(HL_WCHAR));
    }
    void append(const HL_WCHAR* text)
    {
        std::size_t count = 0;
        while (text[count] != 0) {
            ++count;
        }
        append(text, count);
    }
    void append(std::size_t count, HL_WCHAR c)
    {
        HL_WCHAR* at = Extend(count);
        for (std::size_t i = 0; i < count; ++i) {
            at[i] = c;
        }
    }

private:
    // Moves the text to a heap block with room for at least count
    // characters and the terminator; at least doubles the room.
    void Grow(std::size_t count)
    {
        std::size_t capacity = m_capacity * 2;
        if (capacity <= count) {
            capacity = count + 1;
        }
        std::unique_ptr<HL_WCHAR[]> heap(new HL_WCHAR[capacity]);
        std::memcpy(heap.get(), m_data, m_size * sizeof(HL_WCHAR));
        m_heap = std::move(heap);
        m_data = m_heap.get();
        m_capacity = capacity;
    }

    HL_WCHAR* m_data = m_inline;
    std::size_t m_size = 0;
    std::size_t m_capacity = kInline;  // characters, the terminator's included
    std::unique_ptr<HL_WCHAR[]> m_heap;
    HL_WCHAR m_inline[kInline];
};

// Appends the separator unless the text built so far is empty. The rule
// looks at the text, not at the position: a leading empty piece leaves no
// trace, a later empty piece still makes its own field.
inline void AppendSeparator(CRecordText& text, HL_WCHAR separator)
{
    if (!text.empty()) {
        text.push_back(separator);
    }
}

}  // namespace hublane
