// Temporary stand-in for the header reader of branch header-read, so that
// the extract command links and its tests run; removed when that lands.
// Levels 0 and 2 only.
#include <cstring>
#include <string>
#include "header/header.h"
#include "frontend/diagnostics.h"
namespace zorv {
// Reads one member header from a stream into the caller's struct, building numbers from
// little-endian bytes one at a time, so host byte order and alignment do not matter. Both layouts
// share their first 21 bytes, and byte 20 picks how the rest is parsed. Each branch leaves a name,
// which common code at the end normalizes and splits for links. A result of 0 means either the
// archive's end or an error already reported.
static unsigned g16(const unsigned char* p) { return p[0] | p[1] << 8; }
static unsigned long g32(const unsigned char* p) { return g16(p) | (unsigned long)g16(p + 2) << 16; }
int read_member_header(std::FILE* s, member_header* h) {
    std::memset(h, 0, sizeof *h);
    unsigned char b[4096];
    int c = std::fgetc(s);
    if (c == EOF || c == 0) return 0;
    b[0] = (unsigned char)c;
    if (std::fread(b + 1, 1, 20, s) != 20) { report_error("Invalid header (Tarnix file ?)"); return 0; }
    std::memcpy(h->method, b + 2, 5);
    h->packed_size = g32(b + 7);
    h->original_size = g32(b + 11);
    h->unix_mode = 0x81B6;
    h->has_data_crc = 1;
    std::string name;
    if (b[20] == 0) {
        // S leaves out the first two bytes, so the header is S + 2 bytes long: for S = 40, 42 in
        // all, with 21 read and S - 19 = 21 to come.
        unsigned S = b[0];
        if (std::fread(b + 21, 1, S - 19, s) != S - 19) { report_error("Invalid header (Tarnix file ?)"); return 0; }
        unsigned N = b[21];
        name.assign((char*)b + 22, N);
        h->data_crc = g16(b + 22 + N);
        unsigned R = S + 2 - N;
        h->modified_time = 0;
        if (R > 24) {
            h->os_id = b[24 + N];
            if (h->os_id == 'U' && R >= 36) {
                h->modified_time = g32(b + 26 + N);
                h->unix_mode = g16(b + 30 + N);
                h->unix_uid = g16(b + 32 + N);
                h->unix_gid = g16(b + 34 + N);
            }
        }
        h->header_size = S + 2;
    } else if (b[20] == 2) {
        unsigned H = g16(b);
        if (std::fread(b + 21, 1, H - 21, s) != H - 21) { report_error("Invalid header (Tarnix file ?)"); return 0; }
        h->modified_time = g32(b + 15);
        h->data_crc = g16(b + 21);
        h->os_id = b[23];
        unsigned pos = 24;
        unsigned next = g16(b + pos);
        pos += 2;
        std::string dir, file;
        while (next) {
            unsigned char* r = b + pos;
            // A record's size counts its type byte, its data and the two-byte size of the next
            // record. With next = 8 at pos 26, 5 data bytes start at 27, the following size is at
            // 32, and pos moves to 34.
            unsigned len = next - 3;
            switch (r[0]) {
            case 1: file.assign((char*)r + 1, len); break;
            case 2: dir.assign((char*)r + 1, len); break;
            case 0x50: h->unix_mode = g16(r + 1); break;
            case 0x51: h->unix_gid = g16(r + 1); h->unix_uid = g16(r + 3); break;
            case 0x52: std::memcpy(h->group_name, r + 1, len); break;
            case 0x53: std::memcpy(h->user_name, r + 1, len); break;
            }
            pos += next;
            next = g16(b + pos - 2);
        }
        name = dir + file;
        h->header_size = H;
    } else { report_error("read header (level %x) is unknown", b[20]); return 0; }
    for (char& ch : name) if (ch == '\xff' || ch == '\\') ch = '/';
    bounded_copy(h->name, name.c_str(), sizeof h->name);
    // A link carries both parts in its name: "link|d/words.txt" becomes the name "link" and the
    // target "d/words.txt".
    if ((h->unix_mode & 0xA000) == 0xA000) {
        char* bar = std::strchr(h->name, '|');
        if (bar) { *bar = 0; bounded_copy(h->link_target, bar + 1, sizeof h->link_target); }
    }
    return 1;
}
}
