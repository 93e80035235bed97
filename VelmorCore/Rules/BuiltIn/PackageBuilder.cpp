// Build step: compiles the built-in lists into the shipped rules package and writes the header of
// digests the core trusts it by.
//
//   velmor-rules-package <lists folder> <version> <output folder> <header path>
//
// Writes <output>/<version>/ (manifest.json, lookup.json.gz, sing-box/<list>.srs) and
// <output>/<version>.zip, whose top level holds those files directly.

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Rules/RuleSet.h"
#include "Support/Crypto.h"
#include "Support/Failure.h"
#include "Support/Json.h"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

// Every list a package carries: the ones users may name, then the two the policy uses itself.
const std::vector<std::string> lists = {"ads", "ru", "ru-ip", "external", "youtube", "ai", "google", "private", "allow"};
// Only these lists go into the lookup index; private and allow are compiled into rule sets but not
// indexed. A name here must also stand in the full list above, because build walks that one and
// would pass over a name found only here.
const std::vector<std::string> userLists = {"ads", "ru", "ru-ip", "external", "youtube", "ai", "google"};

// A fixed time for every archive entry, so the archive depends on the lists alone.
constexpr time_t entryTime = 1797465600;  // 2026-12-17 00:00:00 UTC

// Reads in binary mode, so the bytes that are parsed or compared are exactly those on disk. An
// empty file gives an empty string; one that can't be opened throws.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Output is buffered, so a full disk may show only at the flush; testing it here turns a short
    // write into an error.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    // Set outright, so the umask of the build does not decide the mode.
    fs::permissions(path, fs::perms(0644));
}

// Reads one list into a single rule, one "kind value" entry to a line, keeping file order and
// duplicates. Blank lines and lines starting with # are skipped but still counted, so the number
// in an error matches the file.
RuleSet::Rule parseList(const fs::path& path) {
    RuleSet::Rule rule;
    std::istringstream in(readFile(path));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        // "domain_suffix example.com" splits into that kind and "example.com". Without a space the
        // whole line becomes the kind and the value stays empty, which is refused below.
        auto space = line.find(' ');
        auto kind = line.substr(0, space);
        auto value = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::vector<std::string>* target = nullptr;
        if (kind == "domain") target = &rule.domain;
        else if (kind == "domain_suffix") target = &rule.domainSuffix;
        else if (kind == "domain_keyword") target = &rule.domainKeyword;
        else if (kind == "ip_cidr") target = &rule.ipCidr;
        // A second space, a tab or a carriage return in the value is refused, so trailing blanks,
        // notes after an entry and Windows line ends stop the build instead of ending up in a
        // rule.
        if (!target || value.empty() || value.find_first_of(" \t\r") != std::string::npos)
            throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": not a list entry");
        target->push_back(value);
    }
    return rule;
}

std::string gzip(const std::string& data) {
    z_stream stream{};
    // 15 + 16: a gzip wrapper with no name and time 0, so the bytes depend on the data alone.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip");
    // deflateBound gives the largest size the result can have, so the one deflate call below can
    // finish without growing the buffer.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Freed before the status is looked at, so the error path does not leak the stream; total_out
    // has already been read.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("gzip");
    return out;
}

// One archive member. A folder has no content, and its path ends in a slash, as in "sing-box/".
struct Entry {
    std::string path;
    std::string content;
    bool folder = false;
};

// Write callback for libarchive: data is the string that zip passes to archive_write_open.
// Returning the full length reports the block as taken.
la_ssize_t appendTo(struct archive*, void* data, const void* buffer, size_t length) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Builds the archive in memory, with the entries in the order given. Time and modes are fixed here
// and not read from disk, so the same entries give the same metadata on each run.
std::string zip(const std::vector<Entry>& entries) {
    std::string out;
    struct archive* a = archive_write_new();
    auto fail = [&](const char* what) {
        // The error text belongs to the archive, so it is copied before the archive is freed.
        std::string message = std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "");
        archive_write_free(a);
        throw std::runtime_error(message);
    };
    if (archive_write_set_format_zip(a) != ARCHIVE_OK) fail("zip format");
    archive_write_set_bytes_in_last_block(a, 1);  // no padding after the central directory
    if (archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) fail("zip open");
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, e.folder ? 0755 : 0644);
        archive_entry_set_mtime(entry, entryTime, 0);
        archive_entry_set_size(entry, e.folder ? 0 : static_cast<la_int64_t>(e.content.size()));
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            // fail frees the archive but knows nothing of this entry, so the entry goes first.
            archive_entry_free(entry);
            fail("zip entry");
        }
        archive_entry_free(entry);
        if (!e.folder && archive_write_data(a, e.content.data(), e.content.size()) !=
                             static_cast<la_ssize_t>(e.content.size()))
            fail("zip data");
    }
    // Closing writes the central directory, so out is a complete zip only after this succeeds.
    if (archive_write_close(a) != ARCHIVE_OK) fail("zip close");
    archive_write_free(a);
    return out;
}

// The digests cover the bytes as shipped: index is the gzipped lookup file, not the JSON inside
// it, and archive is the whole zip.
std::string header(const std::string& version, const std::string& manifest, const std::string& index,
                   const std::string& archive) {
    std::ostringstream out;
    out << "#pragma once\n"
        << "// Made by the build from the lists in VelmorCore/Rules/BuiltIn/lists; not to be edited.\n"
        << "#include <cstdint>\n"
        << "namespace velmor::builtin {\n"
        << "inline constexpr char version[] = \"" << version << "\";\n"
        << "inline constexpr char manifestDigest[] = \"" << crypto::sha256Hex(manifest) << "\";\n"
        << "inline constexpr char indexDigest[] = \"" << crypto::sha256Hex(index) << "\";\n"
        << "inline constexpr char archiveDigest[] = \"" << crypto::sha256Hex(archive) << "\";\n"
        << "inline constexpr std::uint64_t archiveLength = " << archive.size() << ";\n"
        << "}  // namespace velmor::builtin\n";
    return out.str();
}

// Compiles each list and gathers its manifest and index entries, then writes the folder, the zip
// and last the header. The zip is made from the same strings as the folder, so the two cannot
// differ in content.
void build(const fs::path& listsFolder, const std::string& version, const fs::path& output, const fs::path& headerPath) {
    json::Value files = json::Value::object();
    json::Value index = json::Value::object();
    std::vector<Entry> ruleSets;
    for (const auto& name : lists) {
        auto rule = parseList(listsFolder / (name + ".txt"));
        std::string compiled;
        try {
            // A Failure does not say which list caused it, so it becomes an error with the file
            // name, which main prints.
            compiled = RuleSet{2, {rule}}.compile();
        } catch (Failure) {
            throw std::runtime_error(name + ".txt: an entry the rule-set compiler refuses");
        }
        auto relative = "sing-box/" + name + ".srs";
        // The manifest records size and digest of each rule set, so the manifest digest in the
        // header covers the rule sets as well.
        files[relative] = {{"bytes", compiled.size()}, {"sha256", crypto::sha256Hex(compiled)}};
        ruleSets.push_back({relative, compiled});
        if (std::find(userLists.begin(), userLists.end(), name) != userLists.end()) {
            json::Value entries = json::Value::object();
            // Kinds without entries are left out, so readers have to test for a key before using
            // it.
            if (!rule.domain.empty()) entries["domain"] = rule.domain;
            if (!rule.domainSuffix.empty()) entries["domain_suffix"] = rule.domainSuffix;
            if (!rule.domainKeyword.empty()) entries["domain_keyword"] = rule.domainKeyword;
            if (!rule.ipCidr.empty()) entries["ip_cidr"] = rule.ipCidr;
            index[name] = entries;
        }
    }
    json::Value manifestValue = {{"schema", 1}, {"mode", "standard"}, {"version", version}, {"files", files}};
    auto manifest = json::write(manifestValue);
    auto lookup = gzip(json::write(json::Value{{"version", version}, {"lists", index}}));

    auto folder = output / version;
    // Clears an earlier build of this version, so the rule set of a list since removed does not
    // stay behind.
    fs::remove_all(folder);
    writeFile(folder / "manifest.json", manifest);
    writeFile(folder / "lookup.json.gz", lookup);
    for (const auto& e : ruleSets) writeFile(folder / e.path, e.content);
    // writeFile sets modes on files only; the folders it creates take theirs from the umask until
    // here.
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(folder / "sing-box", fs::perms(0755));

    std::vector<Entry> entries = {{"manifest.json", manifest}, {"lookup.json.gz", lookup}, {"sing-box/", "", true}};
    // Sorted by path, so the archive does not depend on the order of the names above. "ru-ip.srs"
    // comes before "ru.srs", because a hyphen sorts below a dot.
    std::sort(ruleSets.begin(), ruleSets.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    entries.insert(entries.end(), ruleSets.begin(), ruleSets.end());
    auto archive = zip(entries);
    writeFile(output / (version + ".zip"), archive);

    auto text = header(version, manifest, lookup, archive);
    // Left alone when unchanged, so the core is not rebuilt for nothing.
    std::error_code missing;
    if (!fs::exists(headerPath, missing) || readFile(headerPath) != text) writeFile(headerPath, text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: velmor-rules-package <lists folder> <version> <output folder> <header path>\n";
        // Wrong usage exits with 64 and a failed build with 1, so a caller can tell them apart.
        return 64;
    }
    try {
        build(argv[1], argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::cerr << "velmor-rules-package: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
