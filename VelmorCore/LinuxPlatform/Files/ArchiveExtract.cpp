/*
 * Reads a zip archive from memory and writes it below a new folder, entry by entry. extractZip
 * drives libarchive and hands each header to an Extraction, which checks type and name, creates
 * missing parent folders and copies the data under the byte limit. What earlier entries created or
 * named is remembered, so later ones can be checked against it. finish has to run after the last
 * entry, because it flushes the folders once their contents are complete.
 */
#include "LinuxPlatform/Files/ArchiveExtract.h"

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include "Process/FileDescriptor.h"

namespace velmor {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void refuse(const std::string& why) { throw ArchiveRefused("archive refused: " + why); }

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string reason(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? text : "unknown";
}

struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The components of an entry name; folders may end in one "/".
std::vector<std::string> components(const char* raw) {
    if (!raw || !*raw) refuse("an entry without a name");
    std::string name = raw;
    if (name.front() == '/') refuse("an absolute name");
    // Only one slash is taken off. "a/b/" gives "a" and "b", but "a//" still ends in an empty
    // component and is refused below. The test for a leading slash comes first, so "/" cannot
    // become an empty name here.
    if (name.back() == '/') name.pop_back();
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto end = name.find('/', start);
        auto part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") refuse("a name that leaves its folder or is not plain");
        parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

void syncPath(const std::filesystem::path& path) {
    // O_DIRECTORY and O_NOFOLLOW make the open fail if the last component is a link or no folder.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail(errno, "cannot open " + path.string());
    if (::fsync(fd.get()) != 0) fail(errno, "cannot flush " + path.string());
}

class Extraction {
public:
    Extraction(const std::filesystem::path& folder, ExtractLimits limits) : folder_(folder), limits_(limits) {
        makeFolder(folder_);
        kinds_[""] = true;
    }

    void entry(archive* reader, archive_entry* entry) {
        // Counted before any other check: with a limit of 3 the third entry passes and the fourth
        // is refused.
        if (++entries_ > limits_.maxEntries) refuse("too many entries");
        // Asked apart from the type, because a hard link entry can carry the type of a regular
        // file and would pass the next check.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) refuse("a link");
        auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) refuse("an entry that is no folder or regular file");
        auto parts = components(archive_entry_pathname(entry));
        std::string relative;
        // Parents need no entries of their own: "deep/er/file.txt" creates "deep" and then
        // "deep/er".
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            relative += (i ? "/" : "") + parts[i];
            folderAt(relative);
        }
        relative += (parts.size() > 1 ? "/" : "") + parts.back();
        // Only names the archive states are kept here, not parents made on the way. So "d/" may
        // follow "d/x", but a second "d/" is refused.
        if (!named_.insert(relative).second) refuse("a name given twice");
        if (type == AE_IFDIR)
            folderAt(relative);
        else
            file(reader, relative);
    }

    // The map sorts a folder before everything below it, so the reverse walk meets "a/b" before
    // "a" and the destination "" last. Files are skipped because file() has flushed them already.
    void finish() {
        // Folders deepest first, so each one's entries are on disk before the folder above is.
        for (auto it = kinds_.rbegin(); it != kinds_.rend(); ++it)
            if (it->second) syncPath(it->first.empty() ? folder_ : folder_ / it->first);
    }

private:
    static void makeFolder(const std::filesystem::path& path) {
        if (::mkdir(path.c_str(), 0755) != 0) fail(errno, "cannot create " + path.string());
        // The creation mode passed the umask; the package's mode must not depend on it.
        if (::chmod(path.c_str(), 0755) != 0) fail(errno, "cannot set the mode of " + path.string());
    }

    void folderAt(const std::string& relative) {
        auto found = kinds_.find(relative);
        if (found != kinds_.end()) {
            if (!found->second) refuse("a file where a folder is needed");
            return;
        }
        makeFolder(folder_ / relative);
        kinds_[relative] = true;
    }

    void file(archive* reader, const std::string& relative) {
        // A repeated file name was refused in entry(), so a hit here can only be a folder.
        if (kinds_.count(relative)) refuse("a file where a folder is");
        auto path = folder_ / relative;
        // O_EXCL makes names fail that differ in the map but meet on disk, as on a file system
        // that ignores case, instead of overwriting the first file.
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) fail(errno, "cannot create " + path.string());
        kinds_[relative] = false;
        if (::fchmod(fd.get(), 0644) != 0) fail(errno, "cannot set the mode of " + path.string());
        char buffer[65536];
        while (true) {
            la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
            if (n < 0) refuse(std::string("damaged data: ") + reason(reader));
            if (n == 0) break;
            written_ += static_cast<std::uint64_t>(n);
            // Checked before the block is written, so the bytes on disk never exceed the limit; a
            // total equal to it passes.
            if (written_ > limits_.maxBytes) refuse("more data than allowed");
            // write may take only part of the block, so the rest is offered again.
            for (la_ssize_t done = 0; done < n;) {
                ssize_t w = ::write(fd.get(), buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail(errno, "cannot write " + path.string());
                done += w;
            }
        }
        if (::fsync(fd.get()) != 0) fail(errno, "cannot flush " + path.string());
        // Closed by hand because an error at close must be reported; release() gives up ownership
        // so the descriptor is not closed twice.
        if (::close(fd.release()) != 0) fail(errno, "cannot write " + path.string());
    }

    std::filesystem::path folder_;
    ExtractLimits limits_;
    std::size_t entries_ = 0;
    std::uint64_t written_ = 0;
    // Everything created, by relative name: true for folders ("" is the destination itself).
    std::map<std::string, bool> kinds_;
    // Names the archive gave itself.
    std::set<std::string> named_;
};

}  // namespace

void extractZip(std::string_view archive, const std::filesystem::path& folder, ExtractLimits limits) {
    std::unique_ptr<::archive, ReaderFree> reader(archive_read_new());
    if (!reader) fail(ENOMEM, "cannot read archives");
    // Zip only, read through its central directory; no other format or filter is accepted.
    if (archive_read_support_format_zip(reader.get()) != ARCHIVE_OK) fail(ENOTSUP, "cannot read zip archives");
    if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
        refuse("not a zip archive");
    std::optional<Extraction> extraction;
    try {
        extraction.emplace(folder, limits);
        archive_entry* entry = nullptr;
        int status;
        while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK)
            extraction->entry(reader.get(), entry);
        // Any status but the end of the archive lands here, even a mere warning from libarchive.
        if (status != ARCHIVE_EOF)
            refuse(std::string("damaged: ") + reason(reader.get()));
        extraction->finish();
    } catch (...) {
        // Empty when the constructor threw, as it does when the folder already exists; a folder
        // this call did not create must stay.
        if (extraction) {
            // The error code overload keeps a failed removal from replacing the exception being
            // passed on.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        throw;
    }
}

}  // namespace velmor
