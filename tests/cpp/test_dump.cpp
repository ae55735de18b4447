// The dump's numbers against the tree it describes: every node block (centre,
// box, all three coefficient orders with the slice table) and every leaf block
// (centre, 8-bit and true boxes, zero and first order), recomputed here from the
// device buffers with the document's unfused decoding, in the caller's units.
#include "test_build_inputs.h"
#include "test_build_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

using namespace tree_test;

std::string format(const char* f, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buffer, sizeof buffer, f, args);
    va_end(args);
    return buffer;
}

// min + (max - min) * (q * c255), each operation rounded on its own.
float decode(float lo, float hi, unsigned q) {
    volatile float fraction = static_cast<float>(q) * c255;
    volatile float offset = (hi - lo) * fraction;
    return lo + offset;
}

std::string com_row(CenterOfMass_quantized const& c, AABB const& box, float unit, const char* color) {
    return format("      <TR><TD COLSPAN=\"4\" BGCOLOR=\"%s\"><I>CoM: (%.4f, %.4f, %.4f)</I></TD></TR>\n", color,
                  decode(box.min.x, box.max.x, c.x) * unit, decode(box.min.y, box.max.y, c.y) * unit,
                  decode(box.min.z, box.max.z, c.z) * unit);
}

std::string rows(double const* values, double unit) {
    std::string s;
    for (int r = 0; r < 3; ++r) {
        if (r > 0) s += "      <TR>\n";
        s += format("        <TD>%.4f</TD><TD>%.4f</TD><TD>%.4f</TD></TR>\n", static_cast<float>(values[3 * r] * unit),
                    static_cast<float>(values[3 * r + 1] * unit), static_cast<float>(values[3 * r + 2] * unit));
    }
    return s;
}

// The text between `start` and the end of its table.
std::string block_at(std::string const& doc, std::string const& start) {
    const std::size_t at = doc.find(start);
    if (at == std::string::npos) return {};
    return doc.substr(at, doc.find("    </TABLE>>];\n", at) - at);
}

void expect_document_matches_tree(TreeCopy<PointNormal> const& t, std::string const& doc) {
    const float length = 1.0f / t.scale;
    const double area = double(length) * length, first = area * length, second = area * area;
    ASSERT_GE(t.node_count, 2u);
    unsigned leaves_seen = 0;
    for (unsigned i = 0; i < t.node_count; ++i) {
        BVH8Node const& node = t.nodes[i];
        AABB const& b = node.bounds;
        const std::string block = block_at(doc, format("  N%u [shape=none", i));
        ASSERT_FALSE(block.empty()) << "node " << i;
        EXPECT_NE(block.find(com_row(b.com, b, length, "#bbdefb")), std::string::npos) << block;
        EXPECT_NE(block.find(format("AABB Min: (%.3f, %.3f, %.3f)<BR/>AABB Max: (%.3f, %.3f, %.3f)", b.min.x * length,
                                    b.min.y * length, b.min.z * length, b.max.x * length, b.max.y * length,
                                    b.max.z * length)),
                  std::string::npos);
        const std::vector<double> co = decoded_coefficients(node);
        EXPECT_NE(block.find(format("<B>Zero Order</B></TD><TD>%.4f</TD><TD>%.4f</TD><TD>%.4f</TD></TR>\n",
                                    static_cast<float>(co[0] * area), static_cast<float>(co[1] * area),
                                    static_cast<float>(co[2] * area))),
                  std::string::npos);
        EXPECT_NE(block.find("<B>1st Order</B></TD>\n" + rows(&co[3], first)), std::string::npos) << block;
        // Slice s, row r holds the stored triple of the pair (min(s, r), max(s, r)).
        const int pair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
        for (int s = 0; s < 3; ++s) {
            double slice[9];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) slice[3 * r + c] = co[12 + 3 * pair[s][r] + c];
            EXPECT_NE(block.find(format("<TD ROWSPAN=\"3\">Slice %d</TD>\n", s) + rows(slice, second)),
                      std::string::npos)
                << "node " << i << " slice " << s;
        }
        for (unsigned j = 0; j < 8; ++j) {
            if (node.getChildMeta(j) != ChildType::Leaf) continue;
            const unsigned leaf = t.leaf_pointers[i].leaf_index[j];
            const std::string lb = block_at(doc, format("  L%u [shape=none", leaf));
            ASSERT_FALSE(lb.empty()) << "leaf " << leaf;
            AABB const& box = t.node_boxes[t.leaves - 1 + leaf];
            TailorCoefficientsF16 const& lc = t.leaf_coefficients[leaf];
            EXPECT_NE(lb.find(com_row(lc.center_of_mass, box, length, "#c8e6c9")), std::string::npos) << lb;
            AABB8BitApprox const& q = node.child_boxes[j];
            EXPECT_NE(lb.find(format("Approx Min: (%.2f, %.2f, %.2f) Max: (%.2f, %.2f, %.2f)<BR/>True Min: (%.2f, "
                                     "%.2f, %.2f) Max: (%.2f, %.2f, %.2f)",
                                     decode(b.min.x, b.max.x, q.qmin[0]) * length,
                                     decode(b.min.y, b.max.y, q.qmin[1]) * length,
                                     decode(b.min.z, b.max.z, q.qmin[2]) * length,
                                     decode(b.min.x, b.max.x, q.qmax[0]) * length,
                                     decode(b.min.y, b.max.y, q.qmax[1]) * length,
                                     decode(b.min.z, b.max.z, q.qmax[2]) * length, box.min.x * length,
                                     box.min.y * length, box.min.z * length, box.max.x * length,
                                     box.max.y * length, box.max.z * length)),
                      std::string::npos)
                << lb;
            const TailorCoefficients wide = TailorCoefficients::from_f16(lc);
            double leaf_first[9];
            for (int k = 0; k < 9; ++k) leaf_first[k] = wide.first_order.data[k];
            EXPECT_NE(lb.find(format("<B>Zero Order</B></TD><TD>%.4f</TD><TD>%.4f</TD><TD>%.4f</TD></TR>\n",
                                     static_cast<float>(wide.zero_order.x * area),
                                     static_cast<float>(wide.zero_order.y * area),
                                     static_cast<float>(wide.zero_order.z * area))),
                      std::string::npos);
            EXPECT_NE(lb.find("<B>1st Order</B></TD>\n" + rows(leaf_first, first)), std::string::npos) << lb;
            ++leaves_seen;
        }
    }
    EXPECT_EQ(leaves_seen, t.leaves);
}

TEST(Dump, NumbersAreThoseOfTheTreeInTheCallersUnits) {
    // Clustered points spread over ~70 units, so the tree is stored scaled down
    // and every number of the document has to be divided back.
    Cloud cloud = clustered_cloud(5000, 3);
    for (float& v : cloud.points) v *= 37.0f;
    const auto engine =
        tree_test::cloud_engine(cloud);
    const TreeCopy<PointNormal> tree = copy_tree(*engine);
    ASSERT_NE(tree.scale, 1.0f);
    expect_document_matches_tree(tree, engine->dump());
}

}  // namespace

#if defined(TORVEX_CPU_DEVICE)
#include <cpu_device/control.h>

namespace {

// A dump that cannot get its device memory raises (MemoryError in Python)
// with the printed line, instead of a document with missing numbers; the
// failure is cleared, and the next dump is complete again.
TEST(Dump, WithoutRoomToUnpackTheNodesRaisesOutOfMemory) {
    const tree_test::Cloud cloud = tree_test::sphere_cloud(300, 5);
    const auto engine = tree_test::cloud_engine(cloud);
    const std::string complete = engine->dump();
    cpu_device::control::fail_next_allocation();
    testing::internal::CaptureStderr();
    std::string message;
    try {
        engine->dump();
    } catch (std::bad_alloc const& e) {
        message = e.what();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, message + "\n");
    EXPECT_EQ(message.rfind("CUDA Runtime Error: ", 0), 0u) << message;
    EXPECT_NE(message.find(":2 = out of memory"), std::string::npos) << message;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(engine->dump(), complete);
}

}  // namespace
#endif
