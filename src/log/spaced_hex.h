// Bytes as the event record shows data: two lowercase hexadecimal digits
// per byte, each byte's preceded by a space (" 41 0d ff"). This runs over
// every byte of every traced data event, so it has vector kernels: SSE2,
// which every x86-64 processor has, SSSE3's byte shuffle, and AVX-512's
// byte permute across a whole register (VBMI), picked at run time;
// elsewhere 64-bit words of four characters.
#ifndef HUBLANE_LOG_SPACED_HEX_H
#define HUBLANE_LOG_SPACED_HEX_H

#include <hublane/hublane.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#  include <immintrin.h>
#endif

namespace hublane::spaced_hex {

// For every byte value its separator and two digits, " 00" to " ff", and a
// spare character: one copy of four characters writes a byte's text, and
// the spare is overwritten by the next byte's separator.
struct CTable {
    HL_WCHAR text[256][4] = {};
    constexpr CTable()
    {
        constexpr char kDigits[] = "0123456789abcdef";
        for (unsigned value = 0; value < 256; ++value) {
            text[value][0] = static_cast<HL_WCHAR>(' ');
            text[value][1] = static_cast<HL_WCHAR>(kDigits[value >> 4]);
            text[value][2] = static_cast<HL_WCHAR>(kDigits[value & 0xFu]);
            text[value][3] = static_cast<HL_WCHAR>(' ');
        }
    }
};
inline constexpr CTable kTable;

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor, so this needs no run-time check.

// Writes the 24 characters of 8 bytes, " h0l0 h1l1 ... h7l7", given their
// digits as 16-bit lanes: q0 = h0 l0 h1 l1 h2 l2 h3 l3, q1 = h4 l4 ... h7 l7.
// Each output register takes its digits with one 32-bit and two 16-bit
// shuffles, and the spaces by mask.
inline void Emit8(HL_WCHAR* out, __m128i q0, __m128i q1) noexcept
{
    const __m128i space = _mm_set1_epi16(' ');
    const __m128i all = _mm_set1_epi16(-1);
    // Lanes (last to first) that hold a space in each of the three registers.
    const __m128i space0 = _mm_set_epi16(0, -1, 0, 0, -1, 0, 0, -1);  // S q0 q1 S q2 q3 S q4
    const __m128i space1 = _mm_set_epi16(-1, 0, 0, -1, 0, 0, -1, 0);  // q5 S q6 q7 S q8 q9 S
    const __m128i space2 = _mm_set_epi16(0, 0, -1, 0, 0, -1, 0, 0);   // q10 q11 S q12 q13 S q14 q15
    const auto spaced = [&](__m128i digits, __m128i spaces) {
        return _mm_or_si128(_mm_and_si128(digits, _mm_xor_si128(spaces, all)), _mm_and_si128(space, spaces));
    };

    __m128i r0 = _mm_shuffle_epi32(q0, _MM_SHUFFLE(2, 1, 0, 0));  // q0 q1 q0 q1 q2 q3 q4 q5
    r0 = _mm_shufflelo_epi16(r0, _MM_SHUFFLE(1, 1, 0, 0));        // q0 q0 q1 q1 | ...
    r0 = _mm_shufflehi_epi16(r0, _MM_SHUFFLE(2, 2, 1, 0));        // ... | q2 q3 q4 q4

    __m128i r1 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(q0), _mm_castsi128_pd(q1), 1));  // q4..q11
    r1 = _mm_shufflelo_epi16(r1, _MM_SHUFFLE(3, 2, 1, 1));  // q5 q5 q6 q7 | ...
    r1 = _mm_shufflehi_epi16(r1, _MM_SHUFFLE(1, 1, 0, 0));  // ... | q8 q8 q9 q9

    __m128i r2 = _mm_shuffle_epi32(q1, _MM_SHUFFLE(3, 2, 2, 1));  // q10 q11 q12 q13 q12 q13 q14 q15
    r2 = _mm_shufflelo_epi16(r2, _MM_SHUFFLE(2, 2, 1, 0));        // q10 q11 q12 q12 | ...
    r2 = _mm_shufflehi_epi16(r2, _MM_SHUFFLE(3, 2, 1, 1));        // ... | q13 q13 q14 q15

    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), spaced(r0, space0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), spaced(r1, space1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), spaced(r2, space2));
}

// The two digit characters of each of 16 bytes, as two registers of 16
// bytes each: high digits and low digits.
inline void Digits(const unsigned char* data, __m128i& high, __m128i& low) noexcept
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const auto digits = [](__m128i nibbles) {
        const __m128i letters =
            _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    };
    high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low4));
    low = digits(_mm_and_si128(bytes, low4));
}

// Writes the 48 characters of 16 bytes with SSE2 alone.
inline void Fill16Sse2(HL_WCHAR* out, const unsigned char* data) noexcept
{
    __m128i high;
    __m128i low;
    Digits(data, high, low);
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = _mm_unpacklo_epi8(high, low);  // h0 l0 ... h7 l7 as bytes
    const __m128i second = _mm_unpackhi_epi8(high, low);
    Emit8(out, _mm_unpacklo_epi8(first, zero), _mm_unpackhi_epi8(first, zero));
    Emit8(out + 24, _mm_unpacklo_epi8(second, zero), _mm_unpackhi_epi8(second, zero));
}

// The same with SSSE3's byte shuffle, which places each digit into its
// 16-bit lane in one step (index -1 gives the lane's zero high byte); for
// the processors that have it, which is nearly all.
__attribute__((target("ssse3"))) inline void Fill16Ssse3(HL_WCHAR* out, const unsigned char* data) noexcept
{
    __m128i high;
    __m128i low;
    Digits(data, high, low);
    const __m128i first = _mm_unpacklo_epi8(high, low);  // h0 l0 ... h7 l7 as bytes
    const __m128i second = _mm_unpackhi_epi8(high, low);
    // Byte picks for the three registers of 8 characters that 8 bytes
    // make: " h0 l0  h1 l1  h2" "l2  h3 l3  h4 l4 " "h5 l5  h6 l6  h7 l7".
    const __m128i pick0 = _mm_setr_epi8(-1, -1, 0, -1, 1, -1, -1, -1, 2, -1, 3, -1, -1, -1, 4, -1);
    const __m128i pick1 = _mm_setr_epi8(5, -1, -1, -1, 6, -1, 7, -1, -1, -1, 8, -1, 9, -1, -1, -1);
    const __m128i pick2 = _mm_setr_epi8(10, -1, 11, -1, -1, -1, 12, -1, 13, -1, -1, -1, 14, -1, 15, -1);
    const __m128i space0 = _mm_setr_epi16(' ', 0, 0, ' ', 0, 0, ' ', 0);
    const __m128i space1 = _mm_setr_epi16(0, ' ', 0, 0, ' ', 0, 0, ' ');
    const __m128i space2 = _mm_setr_epi16(0, 0, ' ', 0, 0, ' ', 0, 0);
    auto* target = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(target + 0, _mm_or_si128(_mm_shuffle_epi8(first, pick0), space0));
    _mm_storeu_si128(target + 1, _mm_or_si128(_mm_shuffle_epi8(first, pick1), space1));
    _mm_storeu_si128(target + 2, _mm_or_si128(_mm_shuffle_epi8(first, pick2), space2));
    _mm_storeu_si128(target + 3, _mm_or_si128(_mm_shuffle_epi8(second, pick0), space0));
    _mm_storeu_si128(target + 4, _mm_or_si128(_mm_shuffle_epi8(second, pick1), space1));
    _mm_storeu_si128(target + 5, _mm_or_si128(_mm_shuffle_epi8(second, pick2), space2));
}

// The byte picks of the AVX-512 kernel. The 96 characters of 32 bytes fill
// three registers of 32 characters; character k of the text is byte k / 3's
// space, high digit or low digit. The digits come from two registers, the
// 32 high digits and the 32 low digits (picks from 64 on); each output byte
// takes a digit (its bit set in `digits`, its pick in `pick`) or else the
// byte of `spaces`: a space, or the zero high byte of a character.
struct CPermuteTable {
    alignas(64) unsigned char pick[3][64] = {};
    alignas(64) unsigned char spaces[3][64] = {};
    alignas(64) unsigned char lookup[64] = {};  // "0123456789abcdef" in each 16-byte lane
    std::uint64_t digits[3] = {};
    constexpr CPermuteTable()
    {
        constexpr char kDigits[] = "0123456789abcdef";
        for (unsigned b = 0; b < 64; ++b) {
            lookup[b] = static_cast<unsigned char>(kDigits[b % 16]);
        }
        for (unsigned reg = 0; reg < 3; ++reg) {
            for (unsigned b = 0; b < 64; b += 2) {    // the odd bytes stay zero
                const unsigned k = reg * 32 + b / 2;  // the character
                if (k % 3 == 0) {
                    spaces[reg][b] = ' ';
                } else {
                    pick[reg][b] = static_cast<unsigned char>(k / 3 + (k % 3 == 2 ? 64 : 0));
                    digits[reg] |= std::uint64_t{1} << b;
                }
            }
        }
    }
};
inline constexpr CPermuteTable kPermute;

// Writes the 96 characters of 32 bytes with AVX-512 (BW and VBMI): one
// two-register byte permute per register of output. Self-contained, with
// nothing kept on the stack, so that it needs no stack alignment beyond
// 16 bytes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline void Fill32Vbmi(HL_WCHAR* out,
                                                                              const unsigned char* data) noexcept
{
    const __m512i bytes = _mm512_maskz_loadu_epi8(0xFFFFFFFFu, data);  // the 32 bytes, zeros above
    const __m512i low4 = _mm512_set1_epi8(0x0F);
    const __m512i lookup = _mm512_load_si512(kPermute.lookup);
    const __m512i high = _mm512_shuffle_epi8(lookup, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), low4));
    const __m512i low = _mm512_shuffle_epi8(lookup, _mm512_and_si512(bytes, low4));
    auto* target = reinterpret_cast<__m512i*>(out);
    for (int reg = 0; reg < 3; ++reg) {
        const __m512i pick = _mm512_load_si512(kPermute.pick[reg]);
        const __m512i digits = _mm512_maskz_permutex2var_epi8(kPermute.digits[reg], high, pick, low);
        _mm512_storeu_si512(target + reg, _mm512_or_si512(digits, _mm512_load_si512(kPermute.spaces[reg])));
    }
}

// Formats the whole blocks of Block bytes of count with one kernel;
// returns how many bytes that was.
template <void (*Kernel)(HL_WCHAR*, const unsigned char*) noexcept, std::uint32_t Block = 16>
std::uint32_t FillBlocks(HL_WCHAR* out, const unsigned char* data, std::uint32_t count) noexcept
{
    std::uint32_t i = 0;
    for (; i + Block <= count; i += Block, out += std::size_t{3} * Block) {
        Kernel(out, data + i);
    }
    return i;
}

inline bool HasSsse3() noexcept
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3") != 0;
    return ssse3;
}

inline bool HasVbmi() noexcept
{
    static const bool vbmi = __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi") != 0;
    return vbmi;
}
#endif

// Writes " hl" for each of count bytes: 3 * count characters, four bytes at
// a time and then one at a time, after the whole blocks of 16 that a
// vector kernel did.
inline void FillRest(HL_WCHAR* out, const unsigned char* data, std::uint32_t count, std::uint32_t i) noexcept
{
    out += static_cast<std::size_t>(i) * 3;
    if constexpr (std::endian::native == std::endian::little && sizeof(HL_WCHAR) == 2) {
        // Four bytes at a time as three 64-bit words of four characters
        // each: " hl " "hl h" "l hl".
        const auto digits = [&](std::uint32_t at) -> std::uint64_t {
            std::uint32_t pair = 0;
            std::memcpy(&pair, &kTable.text[data[at]][1], sizeof pair);
            return pair;
        };
        constexpr std::uint64_t kSpace = ' ';
        for (; i + 4 <= count; i += 4) {
            const std::uint64_t third = digits(i + 2);
            std::uint64_t words[3];
            std::memcpy(&words[0], kTable.text[data[i]], sizeof words[0]);
            words[1] = digits(i + 1) | (kSpace << 32) | ((third & 0xFFFFu) << 48);
            words[2] = (third >> 16) | (kSpace << 16) | (digits(i + 3) << 32);
            std::memcpy(out, words, sizeof words);
            out += 12;
        }
    }
    for (; i < count; ++i) {
        std::memcpy(out, kTable.text[data[i]], 3 * sizeof(HL_WCHAR));
        out += 3;
    }
}

// Writes " hl" for each of count bytes: 3 * count characters, with the
// fastest kernel this processor has.
inline void Fill(HL_WCHAR* out, const unsigned char* data, std::uint32_t count) noexcept
{
    std::uint32_t done = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(HL_WCHAR) == 2) {
        if (HasVbmi()) {
            done = FillBlocks<Fill32Vbmi, 32>(out, data, count);
        }
        HL_WCHAR* const rest = out + static_cast<std::size_t>(done) * 3;
        done += HasSsse3() ? FillBlocks<Fill16Ssse3>(rest, data + done, count - done)
                           : FillBlocks<Fill16Sse2>(rest, data + done, count - done);
    }
#endif
    FillRest(out, data, count, done);
}

}  // namespace hublane::spaced_hex

#endif  // HUBLANE_LOG_SPACED_HEX_H
