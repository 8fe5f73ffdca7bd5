// The writers of the squashfs, stego, PDF and spectrogram records.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/wire/engines.h"
#include "api/wire/patch.h"
#include "api/wire/rodizova.h"
#include "api/wire/transform.h"

namespace quillmora::api::wire {
namespace {

// Runs one writer into a fresh string and returns the text. The two packs are deduced separately,
// A from the writer's signature and B from the arguments, so that a plain lvalue, a temporary or
// nullptr can be passed where the writer takes a const reference or a pointer. The check on the
// writer is non-fatal, so the text is still returned and compared.
template <class... A, class... B>
std::string Written(void (*write)(kit::json::Writer&, A...), B&&... args) {
  std::string out;
  kit::json::Writer w(out);
  write(w, std::forward<B>(args)...);
  EXPECT_TRUE(w.ok());
  return out;
}

TEST(WireEngines, SquashfsFieldOrderAndFullUnsignedValues) {
  squashfs::Superblock sb;
  // The fields are set out of order on purpose of the check: the output must follow the writer's
  // order, with unset fields as 0. The magic 0x73717368 is 1936814952 in decimal.
  sb.Magic = 0x73717368;
  sb.VersionMajor = 4;
  sb.CompressionID = 1;
  sb.BlockSize = 131072;
  sb.ExportTable = 0xFFFFFFFFFFFFFFFFull;  // "none": the full unsigned value
  sb.BytesUsed = 4096;
  EXPECT_EQ(Written(WriteSuperblock, sb),
            R"({"Magic":1936814952,"InodeCount":0,"ModTime":0,"BlockSize":131072,"FragCount":0,)"
            R"("CompressionID":1,"BlockLog":0,"Flags":0,"IDCount":0,"VersionMajor":4,"VersionMinor":0,)"
            R"("RootInodeRef":0,"BytesUsed":4096,"IDTableStart":0,"XattrTableStart":0,"InodeTable":0,)"
            R"("DirTable":0,"FragTable":0,"ExportTable":18446744073709551615})");

  // The values sit at the edges: octal 0777 is 511, the time is the largest 32-bit unsigned value,
  // and the inode reference 0x2000000040 is 32 * 2^32 + 64 = 137438953536, which a 32-bit write
  // would cut to 64.
  squashfs::Entry e{"/bin/sh", "symlink", 7, 0777, 0, 0, 4294967295u, 3, 0x2000000040ull, "busybox"};
  EXPECT_EQ(Written(WriteSquashfsEntry, e),
            R"({"Path":"/bin/sh","Type":"symlink","Size":7,"Mode":511,"UID":0,"GID":0,)"
            R"("Mtime":4294967295,"InodeNumber":3,"InodeRef":137438953536,"LinkTarget":"busybox"})");
  // A directory has no link target, yet the key must be there with an empty string.
  squashfs::Entry root{"/", "dir", 0, 0755, 0, 0, 0, 1, 0, ""};
  EXPECT_NE(Written(WriteSquashfsEntry, root).find(R"("LinkTarget":"")"), std::string::npos);
}

TEST(WireEngines, StegoRecordsLeaveOutEmptyNotes) {
  // Keyword and value are empty as well as the note, which shows that only the note is dropped.
  stego::MetaEntry m{33, 25, "png", "tEXt", "", "", ""};
  EXPECT_EQ(Written(WriteMetaEntry, m),
            R"({"offset":33,"length":25,"container":"png","kind":"tEXt","keyword":"","value":""})");
  m.Note = "bad zlib";
  EXPECT_EQ(Written(WriteMetaEntry, m),
            R"({"offset":33,"length":25,"container":"png","kind":"tEXt","keyword":"","value":"","note":"bad zlib"})");
  EXPECT_EQ(Written(WriteEmbeddedHit, stego::EmbeddedHit{70, "zip", ""}), R"({"offset":70,"kind":"zip"})");

  // Apart from the file size the report keeps its defaults, so the expected text also pins those:
  // a declared end of -1 and the note about no recognised container.
  stego::AppendedReport r;
  r.FileSize = 10;
  EXPECT_EQ(Written(WriteAppendedReport, r, false, nullptr),
            R"({"container":"","declaredEnd":-1,"embedded":[],"fileSize":10,"note":"no recognised container","trailerSize":0})");
  // The same null pointer is passed as before, but with the flag set, so "metadata" now appears as
  // null instead of being absent.
  r.Embedded.push_back(stego::EmbeddedHit{5, "png", ""});
  EXPECT_EQ(Written(WriteAppendedReport, r, true, nullptr),
            R"({"container":"","declaredEnd":-1,"embedded":[{"offset":5,"kind":"png"}],"fileSize":10,)"
            R"("metadata":null,"note":"no recognised container","trailerSize":0})");
  // The entry still carries the note set above; the search only checks that the array opens with
  // its record.
  const std::vector<stego::MetaEntry> meta = {m};
  EXPECT_NE(Written(WriteAppendedReport, r, true, &meta).find(R"("metadata":[{"offset":33,)"), std::string::npos);
}

TEST(WireEngines, PDFReportMapsInAscendingOrder) {
  pdf::PDFReport r;
  r.Version = "1.7";
  r.Size = 1234;
  r.Objects.push_back({1, 0, 9, "<< /Type /Catalog >>", false, 0, 0, {}, "Catalog", "", "direct", 0});
  r.Objects.push_back({5, 0, 300, "<< /Filter /FlateDecode >>", true, 340, 20, {"FlateDecode"}, "", "", "direct", 0});
  r.XRef.push_back({1, 1, 0, 9, 0, 0});
  r.XRefMode = "table";
  r.Suspicious.push_back({"javascript", 7, 0, 500, ""});
  EXPECT_EQ(Written(WritePDFReport, r),
            R"({"encrypted":false,"linearised":false,"objects":[)"
            R"({"container":0,"dict":"\u003c\u003c /Type /Catalog \u003e\u003e","filters":[],"gen":0,"hasStream":false,)"
            R"("num":1,"offset":9,"source":"direct","streamLen":0,"streamOff":0,"subtype":"","type":"Catalog"},)"
            R"({"container":0,"dict":"\u003c\u003c /Filter /FlateDecode \u003e\u003e","filters":["FlateDecode"],"gen":0,)"
            R"("hasStream":true,"num":5,"offset":300,"source":"direct","streamLen":20,"streamOff":340,"subtype":"","type":""}],)"
            R"("size":1234,"suspicious":[{"detail":"","gen":0,"kind":"javascript","num":7,"offset":500}],)"
            R"("trailer":"","version":"1.7","xref":[{"gen":0,"index":0,"num":1,"objStm":0,"offset":9,"type":1}],)"
            R"("xrefMode":"table","xrefNote":""})");
  // An empty report still writes every key, with lists as [] and texts as "".
  EXPECT_EQ(Written(WritePDFReport, pdf::PDFReport{}),
            R"({"encrypted":false,"linearised":false,"objects":[],"size":0,"suspicious":[],"trailer":"",)"
            R"("version":"","xref":[],"xrefMode":"","xrefNote":""})");
}

TEST(WireEngines, SpectrogramSummaryKeysByMode) {
  spectrogram::SpectrogramSummary s;
  s.Mode = "audio-to-spectrogram";
  s.SampleRate = 44100;
  s.Channels = 2;
  s.DurationSec = 1.5;
  s.FFTSize = 2048;
  s.Width = 100;
  s.Height = 50;
  // Whole values such as this ratio are expected without a decimal point, unlike the duration of
  // 1.5.
  s.AspectRatio = 2;
  s.DynamicRange = 80;
  s.MinHz = 0;
  s.MaxHz = 22050;
  s.PNGBytes = 999;
  EXPECT_EQ(Written(WriteSpectrogramSummary, s),
            R"({"aspectRatio":2,"channels":2,"durationSec":1.5,"dynamicRange":80,"fftSize":2048,"height":50,)"
            R"("maxHz":22050,"minHz":0,"mode":"audio-to-spectrogram","pngBytes":999,"sampleRate":44100,"width":100})");
  spectrogram::SpectrogramSummary enc;
  enc.Mode = "image-to-wav";
  enc.ImageFormat = "png";
  enc.Path = "/tmp/x.wav";
  // The path is inserted last by the writer but must come out in sorted place, directly before
  // "preserveAR" and "sampleRate".
  const std::string e = Written(WriteSpectrogramSummary, enc);
  EXPECT_NE(e.find(R"("path":"/tmp/x.wav","preserveAR":false,"sampleRate":0,)"), std::string::npos) << e;
  EXPECT_EQ(e.find("carrier"), std::string::npos);
  // Only the mode changes, so the differences in the second text come from the mode alone.
  enc.Mode = "insert-into-audio";
  const std::string ins = Written(WriteSpectrogramSummary, enc);
  EXPECT_NE(ins.find(R"("carrierChannels":0,"carrierSampleRate":0,)"), std::string::npos) << ins;
  // In sorted order a plain "sampleRate" would stand right before "startSec", so this pair must
  // not occur. The search is case-sensitive and doesn't match "carrierSampleRate". The next check
  // proves that "startSec" itself is present.
  EXPECT_EQ(ins.find("sampleRate\":0,\"startSec"), std::string::npos);
  EXPECT_NE(ins.find("\"startSec\":0,"), std::string::npos);
}

TEST(WireEngines, SignatureResultInFieldOrder) {
  rodizova::SignatureResult r;
  r.Offset = 5;
  r.ID = "id";
  r.Size = 10;
  r.Name = "gzip";
  r.Confidence = 128;
  r.Description = "d<";
  r.AlwaysDisplay = true;
  EXPECT_EQ(Written(WriteSignatureResult, r),
            R"({"offset":5,"id":"id","size":10,"name":"gzip","confidence":128,"description":"d\u003c","always_display":true,"extraction_declined":false})");
}

TEST(WireEngines, TransformStepsWithFieldNamesAndOutputsAsMaps) {
  EXPECT_EQ(Written(WriteTransformStep, transforms::Step{"xor", "hex:00"}), R"({"Op":"xor","Arg":"hex:00"})");
  TransformReport r;
  EXPECT_EQ(Written(WriteTransformReport, r), R"({"results":[],"steps":[]})");
  // The second argument is a quote and a newline, both of which must be escaped in the output.
  r.Steps = {{"hex.encode", ""}, {"xor", "\"\n"}};
  // Three results go with two steps because index 0 stands for the input. The writer copies length
  // and preview as given and doesn't compare them, so a length of 6 beside "04 05" is fine here.
  r.Results = {{0, 3, "abc"}, {1, 6, "616263"}, {2, 6, "04 05"}};
  EXPECT_EQ(Written(WriteTransformReport, r),
            R"({"results":[{"length":3,"preview":"abc","step":0},{"length":6,"preview":"616263","step":1},)"
            R"({"length":6,"preview":"04 05","step":2}],)"
            R"("steps":[{"Op":"hex.encode","Arg":""},{"Op":"xor","Arg":"\"\n"}]})");
}

}  // namespace
}  // namespace quillmora::api::wire

namespace quillmora::api::wire {
namespace {

// All operations share one record type, and the operation's name decides which of its fields are
// written.
TEST(WireEngines, PlanRecordsCarryTheirOpsKeysOnly) {
  struct Case {
    patch::PlanRecord r;
    const char* want;
  } cases[] = {
      {{"set", 1, 16, 2, 0, 0, 0, 0}, R"({"length":2,"line":1,"offset":16,"op":"set"})"},
      {{"fill", 2, 0, 8, 255, 0, 0, 0}, R"({"byte":255,"length":8,"line":2,"offset":0,"op":"fill"})"},
      {{"xor", 3, 4, 4, 0, 2, 0, 0}, R"({"keyLen":2,"length":4,"line":3,"offset":4,"op":"xor"})"},
      {{"copy", 4, 99, 3, 0, 0, 10, 20}, R"({"dst":20,"length":3,"line":4,"op":"copy","src":10})"},
  };
  // The operation's name is appended to a failure message to tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(Written(WritePlanRecord, c.r), c.want) << c.r.Op;
}

}  // namespace
}  // namespace quillmora::api::wire
