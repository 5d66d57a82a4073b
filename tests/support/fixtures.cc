/*
 * Builds test inputs by hand. write_zip stores in-memory members in an archive through libzip.
 * make_pdf assembles a PDF as text and computes its own object numbers, byte offsets and
 * cross-reference table.
 */
#include "support/fixtures.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace tallwick::testing {

void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    // libzip reads the buffers when the archive is closed, so they live until then.
    std::vector<std::string> buffers;
    // Reserving keeps emplace_back from reallocating. A reallocation would move short strings'
    // bytes and leave the pointers already given to zip_source_buffer dangling; the 0 passed as
    // freep keeps libzip from freeing them.
    buffers.reserve(members.size());
    for (const auto& [name, content] : members) {
        const std::string& buffer = buffers.emplace_back(content);
        zip_source_t* source = zip_source_buffer(archive, buffer.data(), buffer.size(), 0);
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            throw std::runtime_error("zip_file_add failed");
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

std::string make_pdf(const std::vector<std::string>& page_texts, bool encrypted) {
    std::vector<std::string> objects;
    const std::size_t pages = page_texts.size();
    std::string kids;
    // Objects are numbered from 1: catalog 1, page tree 2, font 3, then page i is 4+2i and its
    // content stream 5+2i. With two pages the kids are 4 and 6 and the streams are 5 and 7.
    for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages; ++i) {
        // Page text goes verbatim into a literal string, and the stream's /Length is its exact
        // byte count.
        const std::string content = "BT /F1 18 Tf 72 700 Td (" + page_texts[i] + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    if (encrypted) {
        objects.push_back(
            "<< /Filter /Standard /V 1 /R 2 /O <" + std::string(64, 'a') + "> /U <" + std::string(64, 'b') +
            "> /P -44 >>");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Each offset is taken before the object's header, the position a reader seeks to.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // Every entry is 20 bytes: a ten-digit offset, the generation, n, a space and a newline,
        // as the table format requires.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
    if (encrypted) {
        // The security dictionary was pushed last, so its number equals the object count;
        // encrypted trailers also carry an /ID pair.
        pdf += " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<" + std::string(32, '1') + "> <" +
               std::string(32, '1') + ">]";
    }
    pdf += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace tallwick::testing
