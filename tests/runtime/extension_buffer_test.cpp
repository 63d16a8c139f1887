// Extension buffers through the dispatcher: a buffer the runtime does not
// act on is refused by every call that takes a description (Query,
// QueryIOSurf, Init, Reset), never answered with a success for work that is
// then not done. The table of what each component does with each buffer is
// the one in runtime/README.md: the test reads it from there and tries every
// row, so the table and the runtime cannot drift apart.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mfxvideo.h>
// After mfxvideo.h: these two rely on its definitions.
#include <mfxjpeg.h>
#include <mfxmvc.h>

#include "decode_params.h"
#include "decoder/pipeline_geometry.h"
#include "runtime_fixture.h"

namespace runtime_test {
namespace {

constexpr uint8_t kFiller = 0x5A;

// Every buffer id of the 1.35 headers a decoder or video processing can be
// handed in an mfxVideoParam, with the size of its structure.
struct KnownBuffer
{
    mfxU32 id;
    size_t size;
};

#define PELLMARK_BUFFER(id, type) {#id, KnownBuffer{id, sizeof(type)}}
const std::map<std::string, KnownBuffer> kKnownBuffers = {
    PELLMARK_BUFFER(MFX_EXTBUFF_VIDEO_SIGNAL_INFO, mfxExtVideoSignalInfo),
    PELLMARK_BUFFER(MFX_EXTBUFF_CODING_OPTION_SPSPPS, mfxExtCodingOptionSPSPPS),
    PELLMARK_BUFFER(MFX_EXTBUFF_CODING_OPTION_VPS, mfxExtCodingOptionVPS),
    PELLMARK_BUFFER(MFX_EXTBUFF_DEC_VIDEO_PROCESSING, mfxExtDecVideoProcessing),
    PELLMARK_BUFFER(MFX_EXTBUFF_MVC_SEQ_DESC, mfxExtMVCSeqDesc),
    PELLMARK_BUFFER(MFX_EXTBUFF_MVC_TARGET_VIEWS, mfxExtMVCTargetViews),
    PELLMARK_BUFFER(MFX_EXTBUFF_JPEG_QT, mfxExtJPEGQuantTables),
    PELLMARK_BUFFER(MFX_EXTBUFF_JPEG_HUFFMAN, mfxExtJPEGHuffmanTables),
    // Deprecated in the headers, so named by its value here.
    {"MFX_EXTBUFF_OPAQUE_SURFACE_ALLOCATION", KnownBuffer{MFX_MAKEFOURCC('O', 'P', 'Q', 'S'), sizeof(mfxExtOpaqueSurfaceAlloc)}},
    PELLMARK_BUFFER(MFX_EXTBUFF_MASTERING_DISPLAY_COLOUR_VOLUME, mfxExtMasteringDisplayColourVolume),
    PELLMARK_BUFFER(MFX_EXTBUFF_CONTENT_LIGHT_LEVEL_INFO, mfxExtContentLightLevelInfo),
    PELLMARK_BUFFER(MFX_EXTBUFF_CHROMA_LOC_INFO, mfxExtChromaLocInfo),
    PELLMARK_BUFFER(MFX_EXTBUFF_DECODED_FRAME_INFO, mfxExtDecodedFrameInfo),
    PELLMARK_BUFFER(MFX_EXTBUFF_TIME_CODE, mfxExtTimeCode),
    PELLMARK_BUFFER(MFX_EXTBUFF_DECODE_ERROR_REPORT, mfxExtDecodeErrorReport),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_DONOTUSE, mfxExtVPPDoNotUse),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_DOUSE, mfxExtVPPDoUse),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_DENOISE, mfxExtVPPDenoise),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_DETAIL, mfxExtVPPDetail),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_PROCAMP, mfxExtVPPProcAmp),
    // MFX_EXTBUFF_VPP_SCENE_CHANGE is another name of the same id.
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_SCENE_ANALYSIS, mfxExtBuffer),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_AUXDATA, mfxExtVppAuxData),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_FRAME_RATE_CONVERSION, mfxExtVPPFrameRateConversion),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_IMAGE_STABILIZATION, mfxExtVPPImageStab),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_PICSTRUCT_DETECTION, mfxExtBuffer),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_COMPOSITE, mfxExtVPPComposite),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO, mfxExtVPPVideoSignalInfo),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_FIELD_PROCESSING, mfxExtVPPFieldProcessing),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_DEINTERLACING, mfxExtVPPDeinterlacing),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_ROTATION, mfxExtVPPRotation),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_SCALING, mfxExtVPPScaling),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_MIRRORING, mfxExtVPPMirroring),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_COLORFILL, mfxExtVPPColorFill),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_COLOR_CONVERSION, mfxExtColorConversion),
    PELLMARK_BUFFER(MFX_EXTBUFF_VPP_MCTF, mfxExtVppMctf),
    // An encoder's buffer stands for every id neither component knows.
    PELLMARK_BUFFER(MFX_EXTBUFF_CODING_OPTION, mfxExtCodingOption),
};
#undef PELLMARK_BUFFER

// One row of the README's table: the buffer and whether each component
// takes it.
struct TableRow
{
    std::string name;
    bool decoderTakes = false;
    bool processingTakes = false;
};

std::string Trim(const std::string& s)
{
    const size_t first = s.find_first_not_of(" `");
    const size_t last = s.find_last_not_of(" `");
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// Rows of the form | `MFX_EXTBUFF_...` | `structure` | decoder | video processing | ...
// where a component's cell begins with "honoured", "accepted" or "refused".
std::vector<TableRow> ReadReadmeTable()
{
    std::ifstream readme(PELLMARK_SOURCE_DIR "/runtime/README.md");
    EXPECT_TRUE(readme.good()) << "runtime/README.md not found";
    std::vector<TableRow> rows;
    std::string line;
    while (std::getline(readme, line))
    {
        if (line.rfind("| `MFX_EXTBUFF_", 0) != 0)
            continue;
        std::vector<std::string> cells;
        std::stringstream cellStream(line.substr(1));
        std::string cell;
        while (std::getline(cellStream, cell, '|'))
            cells.push_back(Trim(cell));
        if (cells.size() < 4)
        {
            ADD_FAILURE() << "table row without a cell for each component: " << line;
            continue;
        }
        auto takes = [&line](const std::string& verdict) {
            if (verdict.rfind("honoured", 0) == 0 || verdict.rfind("accepted", 0) == 0)
                return true;
            EXPECT_EQ(verdict.rfind("refused", 0), 0u) << "neither honoured, accepted nor refused: " << line;
            return false;
        };
        rows.push_back({cells[0], takes(cells[2]), takes(cells[3])});
    }
    return rows;
}

// A buffer of the structure's size: header set, body filled with a marker
// so that what Query zeroes can be told from what it left.
class ExtBuffer
{
public:
    ExtBuffer(mfxU32 id, size_t size) : m_words((size + 7) / 8)
    {
        std::memset(m_words.data(), kFiller, m_words.size() * 8);
        Header()->BufferId = id;
        Header()->BufferSz = static_cast<mfxU32>(size);
    }
    mfxExtBuffer* Header() { return reinterpret_cast<mfxExtBuffer*>(m_words.data()); }
    // Zero bodies: a description with nothing asked of it.
    void ClearBody() { std::memset(Body(), 0, BodySize()); }
    bool BodyIsZero() { return std::all_of(Body(), Body() + BodySize(), [](uint8_t b) { return b == 0; }); }

private:
    uint8_t* Body() { return reinterpret_cast<uint8_t*>(m_words.data()) + sizeof(mfxExtBuffer); }
    size_t BodySize() { return Header()->BufferSz - sizeof(mfxExtBuffer); }
    std::vector<uint64_t> m_words;
};

mfxVideoParam DecodeParams()
{
    mfxVideoParam par = testing_support::Nv12DecodeParams(352, 288);
    par.mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    return par;
}

mfxVideoParam ProcessParams()
{
    mfxFrameInfo stream{};
    stream.CropW = 352;
    stream.CropH = 288;
    return pipeline_geometry::DescribeProcessing(stream, 5).params;
}

void Attach(mfxVideoParam& par, mfxExtBuffer** list, mfxU16 count)
{
    par.ExtParam = list;
    par.NumExtParam = count;
}

// The four calls that take a description, with one buffer attached, for
// one component.
struct Component
{
    const char* name;
    mfxVideoParam (*params)();
    mfxStatus (*query)(mfxSession, mfxVideoParam*, mfxVideoParam*);
    mfxStatus (*queryIOSurf)(mfxSession, mfxVideoParam*);
    mfxStatus (*init)(mfxSession, mfxVideoParam*);
    mfxStatus (*reset)(mfxSession, mfxVideoParam*);
    mfxStatus (*close)(mfxSession);
};

const Component kDecoder = {
    "decoder", DecodeParams, MFXVideoDECODE_Query,
    [](mfxSession s, mfxVideoParam* p) {
        mfxFrameAllocRequest r{};
        return MFXVideoDECODE_QueryIOSurf(s, p, &r);
    },
    MFXVideoDECODE_Init, MFXVideoDECODE_Reset, MFXVideoDECODE_Close};

const Component kProcessing = {
    "video processing", ProcessParams, MFXVideoVPP_Query,
    [](mfxSession s, mfxVideoParam* p) {
        mfxFrameAllocRequest r[2] = {};
        return MFXVideoVPP_QueryIOSurf(s, p, r);
    },
    MFXVideoVPP_Init, MFXVideoVPP_Reset, MFXVideoVPP_Close};

class ExtensionBuffers : public SessionTest
{
protected:
    // Tries `component`'s four calls with the buffer `make` builds attached
    // (a fresh one for `in` and for `out`), expecting them taken or refused.
    void Expect(const Component& component, const std::string& what, bool taken,
                const std::function<ExtBuffer()>& make)
    {
        SCOPED_TRACE(std::string(component.name) + ", " + what);
        ExtBuffer inBuffer = make();
        ExtBuffer outBuffer = make();
        mfxExtBuffer* inList[] = {inBuffer.Header()};
        mfxExtBuffer* outList[] = {outBuffer.Header()};
        mfxVideoParam in = component.params();
        Attach(in, inList, 1);
        mfxVideoParam out{};
        Attach(out, outList, 1);
        if (taken)
        {
            EXPECT_EQ(component.query(session, &in, &out), MFX_ERR_NONE);
            EXPECT_EQ(component.queryIOSurf(session, &in), MFX_ERR_NONE);
            EXPECT_EQ(component.init(session, &in), MFX_ERR_NONE);
            EXPECT_EQ(component.reset(session, &in), MFX_ERR_NONE);
            EXPECT_EQ(component.close(session), MFX_ERR_NONE);
            return;
        }
        // Query says it cannot, and zeroes in `out` what it cannot do.
        std::memset(reinterpret_cast<uint8_t*>(outBuffer.Header()) + sizeof(mfxExtBuffer), kFiller,
                    outBuffer.Header()->BufferSz - sizeof(mfxExtBuffer));
        EXPECT_EQ(component.query(session, &in, &out), MFX_ERR_UNSUPPORTED);
        EXPECT_TRUE(outBuffer.BodyIsZero()) << "Query left the refused buffer's request in `out`";
        EXPECT_EQ(out.ExtParam, outList) << "Query replaced the caller's buffer list";
        EXPECT_EQ(component.queryIOSurf(session, &in), MFX_ERR_INVALID_VIDEO_PARAM);
        if (component.init(session, &in) == MFX_ERR_NONE)
        {
            ADD_FAILURE() << "Init took the buffer";
            component.close(session);
        }
        // Reset of a component started without the buffer refuses it too,
        // and the component goes on as it was.
        mfxVideoParam plain = component.params();
        ASSERT_EQ(component.init(session, &plain), MFX_ERR_NONE);
        EXPECT_EQ(component.reset(session, &in), MFX_ERR_INVALID_VIDEO_PARAM);
        EXPECT_EQ(component.close(session), MFX_ERR_NONE);
    }
};

TEST_F(ExtensionBuffers, EveryBufferOfTheReadmeTableGetsItsDocumentedAnswer)
{
    const std::vector<TableRow> rows = ReadReadmeTable();
    ASSERT_FALSE(rows.empty()) << "no extension buffer table in runtime/README.md";
    std::map<std::string, int> listed;
    for (const TableRow& row : rows)
    {
        ++listed[row.name];
        const auto known = kKnownBuffers.find(row.name);
        if (known == kKnownBuffers.end())
        {
            ADD_FAILURE() << row.name << " is in the README's table but not a decoder's or VPP's buffer of the headers";
            continue;
        }
        const KnownBuffer buffer = known->second;
        const auto make = [buffer] {
            ExtBuffer b(buffer.id, buffer.size);
            b.ClearBody();
            return b;
        };
        Expect(kDecoder, row.name, row.decoderTakes, make);
        Expect(kProcessing, row.name, row.processingTakes, make);
    }
    for (const auto& [name, buffer] : kKnownBuffers)
        EXPECT_EQ(listed[name], 1) << name << " must be listed once in the README's table";
}

// The requests that were once answered with a success and never carried
// out, with the values an application sets.
TEST_F(ExtensionBuffers, ProcessingRequestsTheConverterDoesNotCarryOutAreRefused)
{
    Expect(kProcessing, "brightness 50", false, [] {
        ExtBuffer b(MFX_EXTBUFF_VPP_PROCAMP, sizeof(mfxExtVPPProcAmp));
        b.ClearBody();
        auto* procAmp = reinterpret_cast<mfxExtVPPProcAmp*>(b.Header());
        procAmp->Brightness = 50;
        procAmp->Contrast = 1;
        procAmp->Saturation = 1;
        return b;
    });
    Expect(kProcessing, "rotation 180", false, [] {
        ExtBuffer b(MFX_EXTBUFF_VPP_ROTATION, sizeof(mfxExtVPPRotation));
        b.ClearBody();
        reinterpret_cast<mfxExtVPPRotation*>(b.Header())->Angle = MFX_ANGLE_180;
        return b;
    });
    Expect(kProcessing, "advanced deinterlacing", false, [] {
        ExtBuffer b(MFX_EXTBUFF_VPP_DEINTERLACING, sizeof(mfxExtVPPDeinterlacing));
        b.ClearBody();
        reinterpret_cast<mfxExtVPPDeinterlacing*>(b.Header())->Mode = MFX_DEINTERLACING_ADVANCED;
        return b;
    });
    Expect(kDecoder, "decoder output scaled to 176x144", false, [] {
        ExtBuffer b(MFX_EXTBUFF_DEC_VIDEO_PROCESSING, sizeof(mfxExtDecVideoProcessing));
        b.ClearBody();
        auto* scaling = reinterpret_cast<mfxExtDecVideoProcessing*>(b.Header());
        scaling->In.CropW = 352;
        scaling->In.CropH = 288;
        scaling->Out.FourCC = MFX_FOURCC_NV12;
        scaling->Out.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        scaling->Out.Width = scaling->Out.CropW = 176;
        scaling->Out.Height = scaling->Out.CropH = 144;
        return b;
    });
}

// DoUse asks for algorithms by their buffer ids: it is taken when it asks
// only for what the converter does, refused as soon as it names one more.
// Either list with a count and nothing to read is refused.
TEST_F(ExtensionBuffers, DoUseIsTakenOnlyForAlgorithmsTheConverterRuns)
{
    struct Case
    {
        const char* what;
        mfxU32 id;
        std::vector<mfxU32> algorithms;
        bool taken;
        bool countWithoutList = false;
    };
    const Case cases[] = {
        {"nothing", MFX_EXTBUFF_VPP_DOUSE, {}, true},
        {"the colour description", MFX_EXTBUFF_VPP_DOUSE, {MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO}, true},
        {"denoise and detail", MFX_EXTBUFF_VPP_DOUSE, {MFX_EXTBUFF_VPP_DENOISE, MFX_EXTBUFF_VPP_DETAIL}, false},
        {"the colour description and denoise", MFX_EXTBUFF_VPP_DOUSE,
         {MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO, MFX_EXTBUFF_VPP_DENOISE}, false},
        {"DoUse counting 5 with a null list", MFX_EXTBUFF_VPP_DOUSE, {}, false, true},
        {"DoNotUse counting 5 with a null list", MFX_EXTBUFF_VPP_DONOTUSE, {}, false, true},
    };
    static_assert(sizeof(mfxExtVPPDoUse) == sizeof(mfxExtVPPDoNotUse), "one layout for both lists");
    for (const Case& c : cases)
    {
        std::vector<mfxU32> algorithms = c.algorithms;
        Expect(kProcessing, c.what, c.taken, [&algorithms, &c] {
            ExtBuffer b(c.id, sizeof(mfxExtVPPDoUse));
            b.ClearBody();
            auto* list = reinterpret_cast<mfxExtVPPDoUse*>(b.Header());
            list->NumAlg = c.countWithoutList ? 5 : static_cast<mfxU32>(algorithms.size());
            list->AlgList = algorithms.empty() ? nullptr : algorithms.data();
            return b;
        });
    }
}

// A list that cannot be read, or that names one buffer twice, describes
// nothing the runtime can act on.
TEST_F(ExtensionBuffers, MalformedListsAreRefused)
{
    for (const Component* component : {&kDecoder, &kProcessing})
    {
        SCOPED_TRACE(component->name);
        ExtBuffer first(MFX_EXTBUFF_VIDEO_SIGNAL_INFO, sizeof(mfxExtVideoSignalInfo));
        ExtBuffer second(MFX_EXTBUFF_VIDEO_SIGNAL_INFO, sizeof(mfxExtVideoSignalInfo));
        ExtBuffer shortOne(MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO, sizeof(mfxExtBuffer));
        first.ClearBody();
        second.ClearBody();
        mfxExtBuffer* twice[] = {first.Header(), second.Header()};
        mfxExtBuffer* withNull[] = {first.Header(), nullptr};
        mfxExtBuffer* truncated[] = {shortOne.Header()};

        mfxVideoParam par = component->params();
        Attach(par, nullptr, 1);
        EXPECT_EQ(component->init(session, &par), MFX_ERR_NULL_PTR) << "count without a list";
        Attach(par, withNull, 2);
        EXPECT_EQ(component->init(session, &par), MFX_ERR_NULL_PTR) << "null entry";
        Attach(par, twice, 2);
        EXPECT_EQ(component->init(session, &par), MFX_ERR_INVALID_VIDEO_PARAM) << "one id twice";
        Attach(par, truncated, 1);
        EXPECT_EQ(component->init(session, &par), MFX_ERR_INVALID_VIDEO_PARAM) << "buffer shorter than its structure";
        mfxVideoParam out{};
        Attach(par, twice, 2);
        EXPECT_EQ(component->query(session, &par, &out), MFX_ERR_UNSUPPORTED) << "Query, one id twice";
    }
}

// Query answers in `out` what it can do: a codec or FourCC it cannot take
// comes back zeroed, not as asked.
TEST_F(ExtensionBuffers, QueryZeroesTheCodecAndFourCcItCannotTake)
{
    struct Case
    {
        const char* what;
        bool decoder;
        void (*change)(mfxVideoParam&);
        mfxU32 (*read)(const mfxVideoParam&);
    };
    const Case cases[] = {
        {"decoder codec HEVC", true, [](mfxVideoParam& p) { p.mfx.CodecId = MFX_CODEC_HEVC; },
         [](const mfxVideoParam& p) { return p.mfx.CodecId; }},
        {"decoder FourCC P010", true, [](mfxVideoParam& p) { p.mfx.FrameInfo.FourCC = MFX_FOURCC_P010; },
         [](const mfxVideoParam& p) { return p.mfx.FrameInfo.FourCC; }},
        {"VPP input YUY2", false, [](mfxVideoParam& p) { p.vpp.In.FourCC = MFX_FOURCC_YUY2; },
         [](const mfxVideoParam& p) { return p.vpp.In.FourCC; }},
        {"VPP output NV12", false, [](mfxVideoParam& p) { p.vpp.Out.FourCC = MFX_FOURCC_NV12; },
         [](const mfxVideoParam& p) { return p.vpp.Out.FourCC; }},
    };
    for (const Case& c : cases)
    {
        mfxVideoParam in = c.decoder ? DecodeParams() : ProcessParams();
        c.change(in);
        mfxVideoParam out{};
        const mfxStatus status =
            c.decoder ? MFXVideoDECODE_Query(session, &in, &out) : MFXVideoVPP_Query(session, &in, &out);
        EXPECT_EQ(status, MFX_ERR_UNSUPPORTED) << c.what;
        EXPECT_EQ(c.read(out), 0u) << c.what << ": answered as asked";
        // In place (in == out) as well.
        EXPECT_EQ(c.decoder ? MFXVideoDECODE_Query(session, &in, &in) : MFXVideoVPP_Query(session, &in, &in),
                  MFX_ERR_UNSUPPORTED)
            << c.what;
        EXPECT_EQ(c.read(in), 0u) << c.what << ", in place";
    }
}

}  // namespace
}  // namespace runtime_test
