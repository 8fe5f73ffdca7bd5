// Writers of the records of the squashfs, stego, PDF and spectrogram
// engines.
#pragma once

#include "quillmora/kit/json_writer.h"
#include "quillmora/pdf/pdf.h"
#include "quillmora/spectrogram/spectrogram.h"
#include "quillmora/squashfs/squashfs.h"
#include "quillmora/stego/stego.h"

namespace quillmora::api::wire {

// An object keyed by the field names, in field order, each the unsigned
// value in full.
void WriteSuperblock(kit::json::Writer& w, const squashfs::Superblock& sb);
// "Path", "Type", "Size", "Mode", "UID", "GID", "Mtime", "InodeNumber",
// "InodeRef", "LinkTarget", in that order, all present.
void WriteSquashfsEntry(kit::json::Writer& w, const squashfs::Entry& e);

// "offset", "length", "container", "kind", "keyword", "value", then "note"
// when not empty.
void WriteMetaEntry(kit::json::Writer& w, const stego::MetaEntry& m);
// "offset", "kind", then "note" when not empty.
void WriteEmbeddedHit(kit::json::Writer& w, const stego::EmbeddedHit& h);
// The map "container", "declaredEnd", "embedded", "fileSize", and, when
// metadata is given, "metadata" (null when it is a null pointer and
// with_metadata is set), "note", "trailerSize".
void WriteAppendedReport(kit::json::Writer& w, const stego::AppendedReport& r, bool with_metadata,
                         const std::vector<stego::MetaEntry>* metadata);

// The report map: "encrypted", "linearised", "objects", "size",
// "suspicious", "trailer", "version", "xref", "xrefMode", "xrefNote"; each
// object, entry and hit a map of its fields.
void WritePDFReport(kit::json::Writer& w, const pdf::PDFReport& r);

// The summary map of its mode (see spectrogram.h).
void WriteSpectrogramSummary(kit::json::Writer& w, const spectrogram::SpectrogramSummary& s);

}  // namespace quillmora::api::wire
