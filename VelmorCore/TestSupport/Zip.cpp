/*
 * Builds zip archives in memory with libarchive and can then change the Unix mode recorded for an
 * entry. makeZip() collects the output in a string through the append() callback; withUnixMode()
 * takes such a finished string and edits the bytes of its central directory directly.
 */
#include "TestSupport/Zip.h"

#include <memory>
#include <stdexcept>

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

namespace velmor::testing {

namespace {

la_ssize_t append(archive*, void* data, const void* buffer, size_t length) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    // Reporting the full length tells libarchive that nothing is left to write.
    return static_cast<la_ssize_t>(length);
}

void check(int status, archive* a) {
    // Warnings throw too, as only ARCHIVE_OK passes.
    if (status != ARCHIVE_OK) throw std::runtime_error(std::string("zip: ") + (archive_error_string(a) ? archive_error_string(a) : "failed"));
}

}  // namespace

std::string makeZip(const std::vector<ZipEntry>& entries) {
    // Declared before the writer, which holds its address, so it is destroyed after it.
    std::string out;
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    check(archive_write_set_format_zip(writer.get()), writer.get());
    // A last block of 1 byte keeps libarchive from padding the end of the archive.
    check(archive_write_set_bytes_in_last_block(writer.get(), 1), writer.get());
    check(archive_write_open(writer.get(), &out, nullptr, append, nullptr), writer.get());
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        // A fixed time keeps the output independent of when the test runs.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (e.kind) {
            case ZipEntry::Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_perm(entry.get(), 0600);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case ZipEntry::Kind::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                archive_entry_set_perm(entry.get(), 0700);
                break;
            case ZipEntry::Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_perm(entry.get(), 0777);
                // For a symlink, content holds the link's target, which goes in with the header
                // and not as data.
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
        }
        check(archive_write_header(writer.get(), entry.get()), writer.get());
        if (e.kind == ZipEntry::Kind::file && !e.content.empty() &&
            archive_write_data(writer.get(), e.content.data(), e.content.size()) !=
                static_cast<la_ssize_t>(e.content.size()))
            throw std::runtime_error("zip: cannot write data");
    }
    // Closing writes the central directory, so it must come before out is returned.
    check(archive_write_close(writer.get()), writer.get());
    return out;
}

std::string withUnixMode(std::string zip, const std::string& name, unsigned mode) {
    const std::string signature("PK\x01\x02", 4);
    auto u16 = [&](std::size_t at) {
        // Little-endian: bytes 0x2C 0x01 give 44 + 256 = 300. The unsigned char casts stop bytes
        // above 0x7F from being sign-extended.
        return static_cast<unsigned>(static_cast<unsigned char>(zip[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    bool found = false;
    for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
        // A central directory header has 46 fixed bytes before the name, so this also covers the
        // offsets written below.
        if (at + 46 > zip.size()) break;
        auto length = u16(at + 28);
        // The stored length makes this a whole-name match, so "a" does not match "a.txt".
        if (zip.compare(at + 46, length, name) != 0) continue;
        zip[at + 5] = 3;  // made on Unix, so the reader takes the mode from here
        // The two bytes are replaced whole, so mode needs its file type bits: 0120777, a symlink,
        // is 0xA1FF and is stored as FF, then A1.
        zip[at + 40] = static_cast<char>(mode & 0xff);
        zip[at + 41] = static_cast<char>((mode >> 8) & 0xff);
        found = true;
    }
    if (!found) throw std::runtime_error("zip: no entry " + name);
    return zip;
}

}  // namespace velmor::testing
