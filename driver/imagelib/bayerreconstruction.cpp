// Bayer reconstruction of the raw path. See bayerreconstruction.h for the
// mosaic layout. All arithmetic is integer; shifts of signed values are
// arithmetic. The plain forms here form sums of products in 64 bits: with
// large saturation factors and hue values the coefficients times three 10-bit
// sums no longer fit in 32 bits, and the result must be the exact integer
// either way. The vector forms (simd/bayerreconstruction.cpp) compute in 32 bits and run
// only for frames whose coefficients pass BayerCoefficientsFit32Bits.
#include "driver/imagelib/bayerreconstruction.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

inline LONG Clamp255(LONGLONG value)
{
    // Takes 64 bits so that a wide sum is limited before it is narrowed; narrowing first could
    // wrap a large value into the 0..255 range.
    return value < 0 ? 0 : (value > 255 ? 255 : static_cast<LONG>(value));
}

// One colour (R, G, B) to tone-mapped luma.
inline SHORT LumaOf(const BayerColourCoefficients& c, const UCHAR* tone, LONG r, LONG g, LONG b)
{
    // One operand of each product is widened before multiplying, so neither the products nor their
    // sum can overflow 32-bit arithmetic.
    const LONGLONG sum = static_cast<LONGLONG>(c.Yr) * r + static_cast<LONGLONG>(c.Yg) * g +
                         static_cast<LONGLONG>(c.Yb) * b;
    // The clamp must come before the lookup because it keeps the index within the 256 tone
    // entries. With matrix entries of 32 on the diagonal and 0 elsewhere and a saturation factor
    // of 32, the coefficients are 33792, 66048 and 12800; a grey of 200 then sums to 22528000, and
    // the shift by 17 gives index 171.
    return tone[Clamp255(sum >> 17)];
}

// Chroma of a colour or of a sum of colours; `shift` is 17 for one colour,
// 18 for a sum of two and 19 for a sum of four. Not clamped, no offset; the
// plane stores the low 16 bits.
inline SHORT ChromaOf(LONG kr, LONG kg, LONG kb, LONG r, LONG g, LONG b, int shift)
{
    const LONGLONG sum = static_cast<LONGLONG>(kr) * r + static_cast<LONGLONG>(kg) * g +
                         static_cast<LONGLONG>(kb) * b;
    // The shift rounds towards minus infinity, so negative chroma is not rounded as positive
    // chroma is: -4961280 >> 17 gives -38, where a division would give -37. The result is signed
    // and centred on zero.
    return static_cast<SHORT>(sum >> shift);
}

inline SHORT UOf(const BayerColourCoefficients& c, LONG r, LONG g, LONG b, int shift)
{
    return ChromaOf(c.Ur, c.Ug, c.Ub, r, g, b, shift);
}

inline SHORT VOf(const BayerColourCoefficients& c, LONG r, LONG g, LONG b, int shift)
{
    return ChromaOf(c.Vr, c.Vg, c.Vb, r, g, b, shift);
}

inline LONG AbsDiff(LONG a, LONG b)
{
    return a > b ? a - b : b - a;
}

// Edge-aware green at a B or R site from its four G neighbours.
inline LONG EdgeAwareGreen(LONG up, LONG down, LONG left, LONG right)
{
    // The absolute differences measure how much green changes vertically and horizontally across
    // the site; the tests below compare the two to find the direction of an edge.
    const LONG dv = AbsDiff(up, down);
    const LONG dh = AbsDiff(left, right);
    // The flat test comes first, so the direction tests only see sites with a total difference of
    // at least 24. For up 100, down 108, left 104 and right 110 the differences are 8 and 6, and
    // the result is (100 + 104) >> 1 = 102.
    if (dv + dh < 24) return (up + left) >> 1;
    // A larger vertical difference means the edge runs horizontally, so the average is taken along
    // it. For up 40, down 120, left 100 and right 104 the differences are 80 and 4, and the result
    // is 102 from left and right alone.
    if (dv - dh > 10) return (left + right) >> 1;
    if (dh - dv > 10) return (up + down) >> 1;
    // Strong change in both directions, with the two differences within 10 of each other, shows no
    // preferred direction, so all four neighbours count equally.
    return (up + down + left + right) >> 2;
}

// Common start of both reconstructions: tables, statistics, coefficients.
void PrepareReconstruction(WhiteBalanceTables* tables, BayerColourCoefficients* coefficients,
                           const UCHAR* samples, FrameStatistics* statistics, LONG hue,
                           LONG saturationFactor, const signed char* colourMatrix, LONG redGain,
                           LONG blueGain)
{
    // The tables must be built before the statistics, which read red and blue through them, so the
    // zone values describe the white-balanced picture. The coefficients depend on neither and
    // could be computed at any point here.
    BuildWhiteBalanceTables(tables, redGain, blueGain);
    ComputeRawFrameStatistics(statistics, samples, tables);
    ComputeBayerColourCoefficients(coefficients, colourMatrix, saturationFactor, hue);
}

// The binned colour of cell (ci, cj): (Rv, (G1 + G2) >> 1, Bv).
struct CellColour {
    // Held as LONG so callers can add the colours of up to four cells, at most 4 * 255 = 1020 per
    // channel, without overflow.
    LONG r, g, b;
};

// Cell indices count 2x2 blocks, so cell (1, 3) starts at sample row 2, column 6. Blue is its top
// left sample, red its bottom right, and green the truncated mean of the other two. Red and blue
// pass through the gain tables; green is used as it is.
inline CellColour BinnedCell(const UCHAR* samples, LONG width, const WhiteBalanceTables& t, LONG ci,
                             LONG cj)
{
    const UCHAR* top = samples + (2 * ci) * width + 2 * cj;
    const UCHAR* bottom = top + width;
    return {t.Red[bottom[1]], (static_cast<LONG>(top[1]) + bottom[0]) >> 1, t.Blue[top[0]]};
}

// ---------------------------------------------------------------------------
// ReconstructFull: one border cell (own samples, border green rules).
// ---------------------------------------------------------------------------

enum class BorderGreen { Horizontal, Vertical, Corner };

// Computes the four lumas and the single chroma pair of the 2x2 cell whose blue sample is at (y,
// x); both must be even. All four pixels share the cell's own red and blue, and only green varies.
// The rule picks green neighbours that exist at that border. Only Samples is read and only this
// cell is written, so cells can be processed in any order.
void FullBorderCell(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* s, LONG width,
                    const WhiteBalanceTables& t, const BayerColourCoefficients& c,
                    const UCHAR* tone, LONG y, LONG x, BorderGreen rule)
{
    const UCHAR* row0 = s + y * width;
    const UCHAR* row1 = row0 + width;
    const LONG g1 = row0[x + 1];
    const LONG g2 = row1[x];
    LONG greenB, greenR;
    switch (rule) {
        case BorderGreen::Horizontal:
            // Needs a column on the left and two on the right of the cell, which holds for x from
            // 2 to Width - 4. It reads no row outside the cell, so it works on the first and last
            // cell rows.
            greenB = (static_cast<LONG>(row0[x - 1]) + row0[x + 1]) >> 1;
            greenR = (static_cast<LONG>(row1[x]) + row1[x + 2]) >> 1;
            break;
        case BorderGreen::Vertical:
            // Needs the row above the cell and the one below it, which holds for y from 2 to
            // Height - 4. It reads no column outside the cell, so it works at the left and right
            // borders.
            greenB = (static_cast<LONG>(s[(y - 1) * width + x]) + row1[x]) >> 1;
            greenR = (static_cast<LONG>(row0[x + 1]) + s[(y + 2) * width + x + 1]) >> 1;
            break;
        default:
            // A corner has outside neighbours on two sides only, so both missing greens take the
            // mean of the cell's own two.
            greenB = greenR = (g1 + g2) >> 1;
            break;
    }
    const LONG rv = t.Red[row1[x + 1]];
    const LONG bv = t.Blue[row0[x]];

    SHORT* yRow0 = Y + y * width;
    SHORT* yRow1 = yRow0 + width;
    yRow0[x] = LumaOf(c, tone, rv, greenB, bv);
    yRow0[x + 1] = LumaOf(c, tone, rv, g1, bv);
    yRow1[x] = LumaOf(c, tone, rv, g2, bv);
    yRow1[x + 1] = LumaOf(c, tone, rv, greenR, bv);

    // The chroma is that of the cell's four pixel colours averaged. Red and blue are the same in
    // all four, hence the factor 4, and a shift of 19 instead of 17 divides the sum by four.
    const LONG gSum = g1 + g2 + greenB + greenR;
    const LONG chromaIndex = (y / 2) * (width / 2) + x / 2;
    U[chromaIndex] = UOf(c, 4 * rv, gSum, 4 * bv, 19);
    V[chromaIndex] = VOf(c, 4 * rv, gSum, 4 * bv, 19);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables, coefficients and statistics
// ---------------------------------------------------------------------------

VOID BuildWhiteBalanceTables(WhiteBalanceTables* Tables, LONG RedGain, LONG BlueGain)
{
    // A gain of 64 leaves samples unchanged. With a gain of 96, sample 200 becomes 19200 >> 6 =
    // 300 and is stored as 255, while sample 100 becomes 150. A negative gain yields 0 throughout.
    for (LONG v = 0; v < 256; ++v) {
        Tables->Red[v] = static_cast<UCHAR>(Clamp255((static_cast<LONGLONG>(v) * RedGain) >> 6));
        Tables->Blue[v] = static_cast<UCHAR>(Clamp255((static_cast<LONGLONG>(v) * BlueGain) >> 6));
    }
}

VOID ComputeBayerColourCoefficients(BayerColourCoefficients* Coefficients,
                                    const signed char* ColourMatrix, LONG SaturationFactor,
                                    LONG Hue)
{
    // The saturation factor grows with the Saturation control, whose range
    // comes from the registry, so the folding is done in 64 bits (exact for
    // every factor a 32-bit control can give). Each coefficient is then kept
    // in 32 bits, wrapping as 32-bit arithmetic would; for factors that far
    // out the per-pixel code takes its 64-bit path and the picture is
    // saturated nonsense either way, but never undefined.
    LONGLONG k[9];
    LONGLONG sum = 0;
    for (int n = 0; n < 9; ++n) {
        // Entries are scaled by 16, so a matrix entry of 32 becomes 512; together with the weights
        // out of 256 used below, this matches the final shift by 17 (512 * 256 = 2^17).
        k[n] = 16 * ColourMatrix[n];
        sum += k[n];
    }
    // The pivot for saturation is the magnitude of the mean entry, so it is never negative even
    // when the matrix sum is.
    const LONGLONG mean = (sum < 0 ? -sum : sum) / 9;
    for (int n = 0; n < 9; ++n) {
        // A factor of 32 returns each entry unchanged. A factor of 0 makes all nine equal to the
        // mean, which cancels the chroma coefficients and leaves grey. With 512 on the diagonal
        // and 0 elsewhere the mean is 170, and a factor of 64 moves 512 to 854 and 0 to -170.
        k[n] = mean + (((k[n] - mean) * SaturationFactor) >> 5);
    }
    auto keep = [](LONGLONG value) { return static_cast<LONG>(static_cast<ULONG>(value)); };

    // Each matrix row produces one output channel and each column belongs to one input colour, so
    // the red coefficient folds k[0], k[3] and k[6] with the luma weights of R, G and B. The
    // chroma coefficients below use the same layout.
    Coefficients->Yr = keep(66 * k[0] + 129 * k[3] + 25 * k[6]);
    Coefficients->Yg = keep(66 * k[1] + 129 * k[4] + 25 * k[7]);
    Coefficients->Yb = keep(66 * k[2] + 129 * k[5] + 25 * k[8]);

    // C++ % keeps the sign of the dividend, as the hue split requires.
    const LONGLONG h = Hue % 11;
    // Hue trades U against V: h scales U by h / 5 and V by (10 - h) / 5. Hue 5 leaves both
    // unchanged, hue 0 removes U and doubles V, and hue 10 does the reverse. A hue of 11 wraps to
    // 0. Multiplying before dividing keeps the fraction.
    Coefficients->Ur = keep(((-38 * k[0] - 74 * k[3] + 112 * k[6]) * h) / 5);
    Coefficients->Ug = keep(((-38 * k[1] - 74 * k[4] + 112 * k[7]) * h) / 5);
    Coefficients->Ub = keep(((-38 * k[2] - 74 * k[5] + 112 * k[8]) * h) / 5);
    Coefficients->Vr = keep(((112 * k[0] - 94 * k[3] - 18 * k[6]) * (10 - h)) / 5);
    Coefficients->Vg = keep(((112 * k[1] - 94 * k[4] - 18 * k[7]) * (10 - h)) / 5);
    Coefficients->Vb = keep(((112 * k[2] - 94 * k[5] - 18 * k[8]) * (10 - h)) / 5);
}

// Fills a 4x4 grid of zones, each 160 samples wide and 120 rows high, from every eighth sample in
// both directions. The grid is fixed and takes no frame size: the reads reach row 473 and column
// 633, so Samples must hold at least that much.
VOID ComputeRawFrameStatistics(FrameStatistics* Statistics, const UCHAR* Samples,
                               const WhiteBalanceTables* Tables)
{
    const LONG width = BAYER_WIDTH;
    for (LONG zoneRow = 0; zoneRow < 4; ++zoneRow) {
        for (LONG zoneColumn = 0; zoneColumn < 4; ++zoneColumn) {
            const LONG top = zoneRow * 120;
            const LONG left = zoneColumn * 160;
            LONG blue = 0, green = 0, red = 0;
            for (LONG k = 0; k < 15; ++k) {
                // The offsets top + 8 * k and left + 8 * l are even, so row[x] is always a blue
                // site, row[x + 1] green and next[x + 1] red.
                const UCHAR* row = Samples + (top + 8 * k) * width;
                const UCHAR* next = row + width;
                for (LONG l = 0; l < 20; ++l) {
                    const LONG x = left + 8 * l;
                    blue += Tables->Blue[row[x]];
                    green += row[x + 1];
                    red += Tables->Red[next[x + 1]];
                }
            }
            // Each zone takes 15 * 20 = 300 samples per colour, so the division gives the mean,
            // which is then raised by 18 percent. A mean of 100 becomes 118; a mean of 255 becomes
            // 300 and is clamped to 255.
            const LONG b = Clamp255((blue / 300) * 118 / 100);
            const LONG g = Clamp255((green / 300) * 118 / 100);
            const LONG r = Clamp255((red / 300) * 118 / 100);
            const LONG zone = 4 * zoneRow + zoneColumn;
            Statistics->ZoneY[zone] = Clamp255((66 * r + 129 * g + 25 * b) >> 8);
            // The weights add up to zero, so a grey zone gives exactly 0. Zone chroma is signed
            // and has no offset, unlike a stored 8-bit chroma value.
            Statistics->ZoneU[zone] = (112 * b - 38 * r - 74 * g) >> 8;
            Statistics->ZoneV[zone] = (112 * r - 18 * b - 94 * g) >> 8;
        }
    }
    // Runs only after all 16 zones are filled.
    FinishFrameStatistics(Statistics);
}

// Tests the worst case for each output: the sum of the three coefficient magnitudes times the
// largest sample. That bounds each product and each partial sum too, whatever the order of
// addition. MaxSample must cover summed colours, such as 1020 for four cells. Luma coefficients
// 33792, 66048 and 12800 then give 114892800, well within the limit.
bool BayerCoefficientsFit32Bits(const BayerColourCoefficients* Coefficients, LONG MaxSample)
{
    const LONG groups[3][3] = {
        {Coefficients->Yr, Coefficients->Yg, Coefficients->Yb},
        {Coefficients->Ur, Coefficients->Ug, Coefficients->Ub},
        {Coefficients->Vr, Coefficients->Vg, Coefficients->Vb},
    };
    for (const auto& group : groups) {
        LONGLONG bound = 0;
        // Widening before the negation matters, as the most negative LONG has no positive
        // counterpart in 32 bits.
        for (LONG k : group) bound += k < 0 ? -static_cast<LONGLONG>(k) : k;
        if (bound * MaxSample > 0x7FFFFFFFLL) return false;
    }
    return true;
}

// The first matching step wins, so the table must stay in ascending order of its limits. A mean
// luma of 65 passes 30, 40 and 60 and stops at 70, giving threshold 30 and weight 60. Darker
// frames get a lower threshold and a stronger correction; from 100 upwards the values after the
// loop apply.
VOID DefectSuppressionParameters(LONG MeanLuma, LONG* Threshold, LONG* Weight)
{
    static const struct {
        LONG below;  // applies while the mean luma is below this
        LONG threshold;
        LONG weight;
    } kSteps[] = {
        {30, 5, 64}, {40, 10, 64}, {60, 20, 60}, {70, 30, 60}, {80, 30, 56}, {100, 40, 56},
    };
    for (const auto& step : kSteps) {
        if (MeanLuma < step.below) {
            *Threshold = step.threshold;
            *Weight = step.weight;
            return;
        }
    }
    *Threshold = 40;
    *Weight = 52;
}

// ---------------------------------------------------------------------------
// SuppressDefects
// ---------------------------------------------------------------------------

VOID SuppressDefectsReference(UCHAR* Samples, LONG Width, LONG Height, LONG Threshold, LONG Weight)
{
    // Neighbours lie two samples away because the mosaic repeats every two, so a sample is
    // compared only with its own colour. This also leaves a border two samples wide untouched. The
    // filter works in place: upper and left neighbours may already be corrected when they are
    // read, so changing the scan order can change the result.
    for (LONG y = 2; y <= Height - 3; ++y) {
        UCHAR* row = Samples + y * Width;
        const UCHAR* up = row - 2 * Width;
        const UCHAR* down = row + 2 * Width;
        for (LONG x = 2; x <= Width - 3; ++x) {
            const LONG p = row[x];
            // Cheap rejection first: most samples are not brighter than their
            // left neighbour by more than the threshold.
            if (p - row[x - 2] <= Threshold || p - row[x + 2] <= Threshold ||
                p - up[x] <= Threshold || p - down[x] <= Threshold || p - up[x - 2] <= Threshold ||
                p - up[x + 2] <= Threshold || p - down[x - 2] <= Threshold ||
                p - down[x + 2] <= Threshold) {
                continue;
            }
            // Only samples brighter than all eight neighbours by more than the threshold get here.
            // The correction pulls the sample towards the mean of its four axial neighbours, and
            // weight 64 replaces it with that mean. For p = 200 and neighbours of 100, weight 64
            // gives 100 and weight 52 gives 200 - (20800 >> 8) = 119. With a non-negative
            // threshold and weights of 0 to 64 the result stays within a byte.
            const LONG axial = up[x] + down[x] + row[x - 2] + row[x + 2];
            row[x] = static_cast<UCHAR>(p - (((4 * p - axial) * Weight) >> 8));
        }
    }
}

VOID SuppressDefectsAtLevel(int Level, UCHAR* Samples, LONG Width, LONG Height, LONG Threshold,
                            LONG Weight)
{
    // A false result runs the plain form over the whole frame. As the filter works in place, the
    // vector form must decide this before it changes a sample, or parts would be filtered twice.
    if (SuppressDefectsVector(Level, Samples, Width, Height, Threshold, Weight)) return;
    SuppressDefectsReference(Samples, Width, Height, Threshold, Weight);
}

// ---------------------------------------------------------------------------
// ReconstructFull
// ---------------------------------------------------------------------------

namespace {

// Interior cells: B at (y, x) for y = 2..Height-4, x = 2..Width-4.
VOID ReconstructFullInterior(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                             LONG Height, const WhiteBalanceTables& t,
                             const BayerColourCoefficients& c, const UCHAR* ToneTable)
{
    const LONG w = Width;
    const LONG chromaWidth = Width / 2;

    // The limits leave out one cell on each side because a cell reads one row and column before it
    // and one after it. Border cells are filled by ReconstructFullBorder.
    for (LONG y = 2; y <= Height - 4; y += 2) {
        const UCHAR* rm1 = Samples + (y - 1) * w;  // G R G R row above
        const UCHAR* r0 = rm1 + w;                 // B G B G
        const UCHAR* r1 = r0 + w;                  // G R G R
        const UCHAR* r2 = r1 + w;                  // B G B G
        SHORT* y0 = Y + y * w;
        SHORT* y1 = y0 + w;
        SHORT* u = U + (y / 2) * chromaWidth;
        SHORT* v = V + (y / 2) * chromaWidth;
        for (LONG x = 2; x <= Width - 4; x += 2) {
            const LONG g1 = r0[x + 1];
            const LONG g2 = r1[x];
            const LONG gb = EdgeAwareGreen(rm1[x], r1[x], r0[x - 1], r0[x + 1]);
            const LONG gr = EdgeAwareGreen(r0[x + 1], r2[x + 1], r1[x], r1[x + 2]);
            // The four raw samples are averaged before the table lookup, so the gain and its clamp
            // act once on the mean. The mean of four bytes is always a valid table index.
            const LONG rb =
                t.Red[(static_cast<LONG>(rm1[x - 1]) + rm1[x + 1] + r1[x - 1] + r1[x + 1]) >> 2];
            const LONG br = t.Blue[(static_cast<LONG>(r0[x]) + r0[x + 2] + r2[x] + r2[x + 2]) >> 2];
            const LONG rv = t.Red[r1[x + 1]];
            const LONG bv = t.Blue[r0[x]];

            // Two reds and two blues serve the four pixels: the upper row uses the interpolated
            // red and the lower row the cell's own, while the left column uses the cell's own blue
            // and the right column the interpolated one.
            y0[x] = LumaOf(c, ToneTable, rb, gb, bv);
            y0[x + 1] = LumaOf(c, ToneTable, rb, g1, br);
            y1[x] = LumaOf(c, ToneTable, rv, g2, bv);
            y1[x + 1] = LumaOf(c, ToneTable, rv, gr, br);
            // U is taken from the colour at the blue site and V from the colour at the red site,
            // where blue and red are measured rather than interpolated. Each comes from one
            // colour, so the shift is 17.
            u[x / 2] = UOf(c, rb, gb, bv, 17);
            v[x / 2] = VOf(c, rv, gr, br, 17);
        }
    }
}

}  // namespace

// Fills the ring of cells that the interior pass skips, and is shared by the plain and the vector
// path. Width and Height must be even. The strips stop short of the corners, so each cell is
// written once.
VOID ReconstructFullBorder(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                           LONG Height, const WhiteBalanceTables* Tables,
                           const BayerColourCoefficients* Coefficients, const UCHAR* ToneTable)
{
    const LONG w = Width;
    const WhiteBalanceTables& t = *Tables;
    const BayerColourCoefficients& c = *Coefficients;
    // Top and bottom strips, then left and right strips, then the corners.
    for (LONG x = 2; x <= Width - 4; x += 2) {
        FullBorderCell(Y, U, V, Samples, w, t, c, ToneTable, 0, x, BorderGreen::Horizontal);
        FullBorderCell(Y, U, V, Samples, w, t, c, ToneTable, Height - 2, x,
                       BorderGreen::Horizontal);
    }
    for (LONG y = 2; y <= Height - 4; y += 2) {
        FullBorderCell(Y, U, V, Samples, w, t, c, ToneTable, y, 0, BorderGreen::Vertical);
        FullBorderCell(Y, U, V, Samples, w, t, c, ToneTable, y, Width - 2, BorderGreen::Vertical);
    }
    FullBorderCell(Y, U, V, Samples, w, t, c, ToneTable, 0, 0, BorderGreen::Corner);
    FullBorderCell(Y, U, V, Samples, w, t, c, ToneTable, 0, Width - 2, BorderGreen::Corner);
    FullBorderCell(Y, U, V, Samples, w, t, c, ToneTable, Height - 2, 0, BorderGreen::Corner);
    FullBorderCell(Y, U, V, Samples, w, t, c, ToneTable, Height - 2, Width - 2,
                   BorderGreen::Corner);
}

// Runs the plain code throughout. Besides the planes it fills Statistics, and it returns 1 in all
// cases.
LONG ReconstructFullReference(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                              LONG Height, FrameStatistics* Statistics, LONG Hue,
                              LONG SaturationFactor, const UCHAR* ToneTable,
                              const signed char* ColourMatrix, LONG RedGain, LONG BlueGain)
{
    WhiteBalanceTables t;
    BayerColourCoefficients c;
    PrepareReconstruction(&t, &c, Samples, Statistics, Hue, SaturationFactor, ColourMatrix, RedGain,
                          BlueGain);
    ReconstructFullInterior(Y, U, V, Samples, Width, Height, t, c, ToneTable);
    ReconstructFullBorder(Y, U, V, Samples, Width, Height, &t, &c, ToneTable);
    return 1;
}

LONG ReconstructFullAtLevel(int Level, SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples,
                            LONG Width, LONG Height, FrameStatistics* Statistics, LONG Hue,
                            LONG SaturationFactor, const UCHAR* ToneTable,
                            const signed char* ColourMatrix, LONG RedGain, LONG BlueGain)
{
    WhiteBalanceTables t;
    BayerColourCoefficients c;
    PrepareReconstruction(&t, &c, Samples, Statistics, Hue, SaturationFactor, ColourMatrix, RedGain,
                          BlueGain);
    // The vector form covers the interior only and is given the gains instead of the built tables.
    // When it declines, the plain interior runs with the tables already prepared; the border is
    // computed by the plain code either way.
    if (!ReconstructFullInteriorVector(Level, Y, U, V, Samples, Width, Height, &c, ToneTable,
                                       RedGain, BlueGain)) {
        ReconstructFullInterior(Y, U, V, Samples, Width, Height, t, c, ToneTable);
    }
    ReconstructFullBorder(Y, U, V, Samples, Width, Height, &t, &c, ToneTable);
    return 1;
}

// ---------------------------------------------------------------------------
// ReconstructBinned
// ---------------------------------------------------------------------------

namespace {

// Luma of every cell and the interior chroma.
VOID BinnedLumaAndInterior(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                           LONG Height, const WhiteBalanceTables& t,
                           const BayerColourCoefficients& c, const UCHAR* ToneTable)
{
    // Luma has one sample per 2x2 mosaic cell and chroma one per 2x2 cells, so each plane is half
    // the full reconstruction's size in both directions. The numbers beside these lines hold for a
    // 640x480 frame.
    const LONG cellRows = Height / 2;            // 240
    const LONG cellColumns = Width / 2;          // 320
    const LONG chromaRows = cellRows / 2;        // 120
    const LONG chromaColumns = cellColumns / 2;  // 160

    for (LONG i = 0; i < cellRows; ++i) {
        SHORT* yRow = Y + i * cellColumns;
        for (LONG j = 0; j < cellColumns; ++j) {
            const CellColour cell = BinnedCell(Samples, Width, t, i, j);
            yRow[j] = LumaOf(c, ToneTable, cell.r, cell.g, cell.b);
        }
    }

    // Interior chroma: four cells at cell rows 2i-1, 2i and columns 2j+1, 2j+2.
    for (LONG i = 1; i <= chromaRows - 2; ++i) {
        // For i = 1, j = 1 the cells are rows 1 and 2, columns 3 and 4. At the upper ends, i = 118
        // and j = 158, they reach row 236 and column 318, still inside the 240x320 cells.
        for (LONG j = 1; j <= chromaColumns - 2; ++j) {
            const CellColour a = BinnedCell(Samples, Width, t, 2 * i - 1, 2 * j + 1);
            const CellColour b = BinnedCell(Samples, Width, t, 2 * i - 1, 2 * j + 2);
            const CellColour d = BinnedCell(Samples, Width, t, 2 * i, 2 * j + 1);
            const CellColour e = BinnedCell(Samples, Width, t, 2 * i, 2 * j + 2);
            // The colours are summed undivided and the shift of 19 includes the division by four,
            // so precision is lost only once.
            const LONG r = a.r + b.r + d.r + e.r;
            const LONG g = a.g + b.g + d.g + e.g;
            const LONG bl = a.b + b.b + d.b + e.b;
            U[i * chromaColumns + j] = UOf(c, r, g, bl, 19);
            V[i * chromaColumns + j] = VOf(c, r, g, bl, 19);
        }
    }
}

// The edge rows and columns of the chroma, after the interior.
VOID BinnedChromaEdges(SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width, LONG Height,
                       const WhiteBalanceTables& t, const BayerColourCoefficients& c)
{
    // Reads only Samples and writes only the outermost chroma rows and columns, which the plain
    // interior pass leaves unset.
    const LONG cellRows = Height / 2;
    const LONG cellColumns = Width / 2;
    const LONG chromaRows = cellRows / 2;
    const LONG chromaColumns = cellColumns / 2;

    // Rows 0 and 119 from two cells of the top or bottom cell row.
    const LONG edgeCellRows[2] = {0, cellRows - 1};
    const LONG edgeChromaRows[2] = {0, chromaRows - 1};
    for (int edge = 0; edge < 2; ++edge) {
        for (LONG j = 1; j <= chromaColumns - 2; ++j) {
            // Two neighbouring cells in one row are summed, hence the shift of 18. For j = 1 these
            // are cell columns 2 and 3, one column left of the pair the interior uses for the same
            // j.
            const CellColour a = BinnedCell(Samples, Width, t, edgeCellRows[edge], 2 * j);
            const CellColour b = BinnedCell(Samples, Width, t, edgeCellRows[edge], 2 * j + 1);
            const LONG index = edgeChromaRows[edge] * chromaColumns + j;
            U[index] = UOf(c, a.r + b.r, a.g + b.g, a.b + b.b, 18);
            V[index] = VOf(c, a.r + b.r, a.g + b.g, a.b + b.b, 18);
        }
    }

    // Columns 0 and 159 last, from two cells of the left or right cell
    // column; they also decide the four corner samples.
    const LONG edgeCellColumns[2] = {0, cellColumns - 1};
    const LONG edgeChromaColumns[2] = {0, chromaColumns - 1};
    for (int edge = 0; edge < 2; ++edge) {
        for (LONG i = 0; i < chromaRows; ++i) {
            // Here the pair is stacked vertically, cell rows 2i and 2i + 1. The last chroma row, i
            // = 119, uses rows 238 and 239, so i can run over the full height without leaving the
            // frame.
            const CellColour a = BinnedCell(Samples, Width, t, 2 * i, edgeCellColumns[edge]);
            const CellColour b = BinnedCell(Samples, Width, t, 2 * i + 1, edgeCellColumns[edge]);
            const LONG index = i * chromaColumns + edgeChromaColumns[edge];
            U[index] = UOf(c, a.r + b.r, a.g + b.g, a.b + b.b, 18);
            V[index] = VOf(c, a.r + b.r, a.g + b.g, a.b + b.b, 18);
        }
    }
}

}  // namespace

LONG ReconstructBinnedReference(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                                LONG Height, FrameStatistics* Statistics, LONG Hue,
                                LONG SaturationFactor, const UCHAR* ToneTable,
                                const signed char* ColourMatrix, LONG RedGain, LONG BlueGain)
{
    WhiteBalanceTables t;
    BayerColourCoefficients c;
    PrepareReconstruction(&t, &c, Samples, Statistics, Hue, SaturationFactor, ColourMatrix, RedGain,
                          BlueGain);
    // The edges need a separate call because this pass writes luma for every cell but chroma only
    // for the interior.
    BinnedLumaAndInterior(Y, U, V, Samples, Width, Height, t, c, ToneTable);
    BinnedChromaEdges(U, V, Samples, Width, Height, t, c);
    return 1;
}

LONG ReconstructBinnedAtLevel(int Level, SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples,
                              LONG Width, LONG Height, FrameStatistics* Statistics, LONG Hue,
                              LONG SaturationFactor, const UCHAR* ToneTable,
                              const signed char* ColourMatrix, LONG RedGain, LONG BlueGain)
{
    WhiteBalanceTables t;
    BayerColourCoefficients c;
    PrepareReconstruction(&t, &c, Samples, Statistics, Hue, SaturationFactor, ColourMatrix, RedGain,
                          BlueGain);
    // The plain fallback does the same work as the vector form is expected to do: luma of every
    // cell and the interior chroma. The edges always come from the plain code below, so a vector
    // form need not produce them.
    if (!ReconstructBinnedVector(Level, Y, U, V, Samples, Width, Height, &c, ToneTable, RedGain,
                                 BlueGain)) {
        BinnedLumaAndInterior(Y, U, V, Samples, Width, Height, t, c, ToneTable);
    }
    BinnedChromaEdges(U, V, Samples, Width, Height, t, c);
    return 1;
}
