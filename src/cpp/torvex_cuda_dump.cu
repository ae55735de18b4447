// The tree dump: the finished tree as one Graphviz DOT document. Everything is
// copied to the host, the packed node coefficients are unpacked by a small
// kernel, and the text is formatted on the host in the caller's units.
#include "torvex_cuda.h"

#include "bvh8.h"
#include "geometry.h"
#include "tailor_coefficients.h"
#include "kernels/dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

__attribute__((format(printf, 2, 3))) void append(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<std::size_t>(length) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(length));
        return;
    }
    std::vector<char> large(static_cast<std::size_t>(length) + 1);
    va_start(args, format);
    std::vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    out.append(large.data(), static_cast<std::size_t>(length));
}

// A zero-filled host vector of `count` records (the trailing bytes a kernel
// leaves unwritten read as zeros).
template <typename T>
std::vector<T> zeroed(std::size_t count) {
    std::vector<T> host(count);
    if (count != 0) std::memset(static_cast<void*>(host.data()), 0, count * sizeof(T));
    return host;
}

template <typename T>
std::vector<T> copy_to_host(T const* device, std::size_t count) {
    std::vector<T> host = zeroed<T>(count);
    if (count != 0) CHECK_CUDA(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost));
    return host;
}

// The tree stores geometry multiplied by a power of two s; the document is in
// the caller's units. Lengths carry s, areas (zero order, scaled normals) s^2,
// first-order moments s^3 and second-order moments s^4; dividing is exact.
struct Units {
    float length, area, first, second;
    explicit Units(float scale)
        : length(1.0f / scale), area(length * length), first(area * length), second(area * area) {}
};

// min + (max - min) * (q * c255) as a multiply, a multiply and an add, the
// decoding every quantised position gets in the document. The volatile
// intermediates keep a compiler that targets FMA from fusing the last two.
float decode(float min, float max, std::uint8_t q) {
    const volatile float fraction = static_cast<float>(q) * c255;
    const volatile float offset = (max - min) * fraction;
    return min + offset;
}

Vec3 decode_center(CenterOfMass_quantized const& com, Vec3 const& min, Vec3 const& max) {
    return {decode(min.x, max.x, com.x), decode(min.y, max.y, com.y), decode(min.z, max.z, com.z)};
}

// The sorted elements as the host copy of their structure of arrays.
struct ElementTable {
    std::vector<float> soa;
    std::size_t n;
    float at(std::size_t array, std::size_t element) const { return soa[array * n + element]; }
};

std::string element_text(PointNormal const*, ElementTable const& t, std::size_t e, Units const& u) {
    std::string s;
    append(s, "Pos:(%.2f, %.2f, %.2f) | Norm:(%.2f, %.2f, %.2f)", t.at(0, e) * u.length,
           t.at(1, e) * u.length, t.at(2, e) * u.length, t.at(3, e) * u.area, t.at(4, e) * u.area,
           t.at(5, e) * u.area);
    return s;
}

std::string element_text(Triangle const*, ElementTable const& t, std::size_t e, Units const& u) {
    std::string s;
    append(s, "v0:(%.2f, %.2f, %.2f) | v1:(%.2f, %.2f, %.2f) | v2:(%.2f, %.2f, %.2f)",
           t.at(0, e) * u.length, t.at(1, e) * u.length, t.at(2, e) * u.length, t.at(3, e) * u.length,
           t.at(4, e) * u.length, t.at(5, e) * u.length, t.at(6, e) * u.length, t.at(7, e) * u.length,
           t.at(8, e) * u.length);
    return s;
}

void aabb_row(std::string& out, Vec3 const& min, Vec3 const& max, Units const& u) {
    append(out,
           "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: (%.3f, %.3f, %.3f)<BR/>"
           "AABB Max: (%.3f, %.3f, %.3f)</FONT></TD></TR>\n",
           min.x * u.length, min.y * u.length, min.z * u.length, max.x * u.length, max.y * u.length,
           max.z * u.length);
}

// Three rows of three values; every row after the first is preceded by "<TR>".
void value_rows(std::string& out, float const (&rows)[3][3]) {
    for (int r = 0; r < 3; ++r) {
        if (r > 0) out += "      <TR>\n";
        append(out, "        <TD>%.4f</TD><TD>%.4f</TD><TD>%.4f</TD></TR>\n", rows[r][0], rows[r][1],
               rows[r][2]);
    }
}

void first_order_rows(std::string& out, float const* first, float factor) {
    float rows[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) rows[r][c] = first[3 * r + c] * factor;
    value_rows(out, rows);
}

// The 30 values of a record widened to float, in the one order of the values.
void widen(TailorCoefficientsF16 const& record, float (&values)[30]) {
    const TailorCoefficients wide = TailorCoefficients::from_f16(record);
    static_assert(sizeof(wide) == sizeof(values), "30 floats");
    std::memcpy(values, &wide, sizeof(values));
}

template <typename Geometry>
class TreeDocument {
public:
    TreeDocument(std::string& out, ElementTable const& elements, Units const& u,
                 std::vector<BVH8Node> const& nodes, std::vector<AABB> const& leaf_boxes,
                 std::vector<LeafPointers> const& leaf_pointers,
                 std::vector<TailorCoefficientsF16> const& leaf_coefficients,
                 std::vector<TailorCoefficientsF16> const& node_coefficients)
        : out_(out), elements_(elements), u_(u), nodes_(nodes), leaf_boxes_(leaf_boxes),
          leaf_pointers_(leaf_pointers), leaf_coefficients_(leaf_coefficients),
          node_coefficients_(node_coefficients) {}

    // Breadth first from the root; a node's slots follow its block in slot order.
    void write() {
        std::deque<std::size_t> queue{0};
        while (!queue.empty()) {
            const std::size_t i = queue.front();
            queue.pop_front();
            node_block(i);
            unsigned internal = 0;
            for (unsigned j = 0; j < 8; ++j) {
                switch (static_cast<unsigned>(nodes_[i].getChildMeta(j))) {
                    case static_cast<unsigned>(ChildType::Internal): {
                        const std::size_t child = nodes_[i].child_base + internal++;
                        // Children are numbered after their parent (level by level);
                        // anything else would make the walk read past the copies or loop.
                        if (child > i && child < nodes_.size()) queue.push_back(child);
                        append(out_, "  N%zu -> N%zu [label=\"%u\", weight=3];\n", i, child, j);
                        break;
                    }
                    case static_cast<unsigned>(ChildType::Leaf): {
                        const std::uint32_t leaf = leaf_pointers_[i].leaf_index[j];
                        // Indices come from the device; one out of range would read
                        // past the host copies.
                        if (leaf >= leaf_boxes_.size()) break;
                        leaf_block(leaf, i, j);
                        append(out_, "  N%zu -> L%u [label=\"%u\", color=\"#4CAF50\", penwidth=2];\n", i,
                               leaf, j);
                        break;
                    }
                    case static_cast<unsigned>(ChildType::Empty):
                        append(out_, "  E%u [label=\"\", shape=point, color=gray];\n", empty_);
                        append(out_, "  N%zu -> E%u [style=dotted, color=gray, arrowhead=none];\n", i,
                               empty_);
                        ++empty_;
                        break;
                    default:  // code 3 is never written and prints nothing
                        break;
                }
            }
        }
    }

private:
    void node_block(std::size_t i) {
        BVH8Node const& node = nodes_[i];
        append(out_, "  N%zu [shape=none, label=<\n", i);
        out_ += "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
                "BGCOLOR=\"#f0faff\">\n";
        append(out_,
               "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT COLOR=\"white\">NODE %zu</FONT>"
               "</B></TD></TR>\n",
               i);
        const Vec3 com = decode_center(node.bounds.com, node.bounds.min, node.bounds.max);
        append(out_,
               "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><I>CoM: (%.4f, %.4f, %.4f)</I></TD></TR>\n",
               com.x * u_.length, com.y * u_.length, com.z * u_.length);
        aabb_row(out_, node.bounds.min, node.bounds.max, u_);

        float co[30];
        widen(node_coefficients_[i], co);
        append(out_,
               "      <TR><TD BGCOLOR=\"#bbdefb\"><B>Zero Order</B></TD><TD>%.4f</TD><TD>%.4f</TD>"
               "<TD>%.4f</TD></TR>\n",
               co[0] * u_.area, co[1] * u_.area, co[2] * u_.area);
        out_ += "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#bbdefb\"><B>1st Order</B></TD>\n";
        first_order_rows(out_, co + 3, u_.first);
        out_ += "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><B>2nd Order</B></TD></TR>\n";
        // Slice s, row r is the stored triple of the pair (min(s, r), max(s, r)).
        static constexpr int pair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
        for (int s = 0; s < 3; ++s) {
            append(out_, "      <TR><TD ROWSPAN=\"3\">Slice %d</TD>\n", s);
            float rows[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) rows[r][c] = co[12 + 3 * pair[s][r] + c] * u_.second;
            value_rows(out_, rows);
        }
        out_ += "    </TABLE>>];\n";
    }

    void leaf_block(std::uint32_t leaf, std::size_t parent, unsigned slot) {
        AABB const& box = leaf_boxes_[leaf];
        BVH8Node const& node = nodes_[parent];
        append(out_, "  L%u [shape=none, label=<\n", leaf);
        out_ += "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
                "BGCOLOR=\"#eaffea\">\n";
        append(out_,
               "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF %u</FONT>"
               "</B></TD></TR>\n",
               leaf);
        const Vec3 com = decode_center(leaf_coefficients_[leaf].center_of_mass, box.min, box.max);
        append(out_,
               "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: (%.4f, %.4f, %.4f)</I></TD></TR>\n",
               com.x * u_.length, com.y * u_.length, com.z * u_.length);

        AABB8BitApprox const& q = node.child_boxes[slot];
        const Vec3& pmin = node.bounds.min;
        const Vec3& pmax = node.bounds.max;
        const float l = u_.length;
        append(out_,
               "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">Approx Min: (%.2f, %.2f, "
               "%.2f) Max: (%.2f, %.2f, %.2f)<BR/>True Min: (%.2f, %.2f, %.2f) Max: (%.2f, %.2f, %.2f)"
               "</FONT></TD></TR>\n",
               decode(pmin.x, pmax.x, q.qmin[0]) * l, decode(pmin.y, pmax.y, q.qmin[1]) * l,
               decode(pmin.z, pmax.z, q.qmin[2]) * l, decode(pmin.x, pmax.x, q.qmax[0]) * l,
               decode(pmin.y, pmax.y, q.qmax[1]) * l, decode(pmin.z, pmax.z, q.qmax[2]) * l,
               box.min.x * l, box.min.y * l, box.min.z * l, box.max.x * l, box.max.y * l, box.max.z * l);

        float co[30];
        widen(leaf_coefficients_[leaf], co);
        append(out_,
               "      <TR><TD BGCOLOR=\"#c8e6c9\"><B>Zero Order</B></TD><TD>%.4f</TD><TD>%.4f</TD>"
               "<TD>%.4f</TD></TR>\n",
               co[0] * u_.area, co[1] * u_.area, co[2] * u_.area);
        out_ += "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#c8e6c9\"><B>1st Order</B></TD>\n";
        first_order_rows(out_, co + 3, u_.first);
        append(out_,
               "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max %u Packets)</I></TD></TR>\n",
               LEAF_SIZE);
        const std::size_t first = static_cast<std::size_t>(leaf) * LEAF_SIZE;
        for (std::size_t k = 0; k < LEAF_SIZE && first + k < elements_.n; ++k) {
            append(out_,
                   "      <TR><TD>P%zu</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">%s"
                   "</FONT></TD></TR>\n",
                   k, element_text(static_cast<Geometry const*>(nullptr), elements_, first + k, u_).c_str());
        }
        out_ += "    </TABLE>>];\n";
    }

    std::string& out_;
    ElementTable const& elements_;
    Units const& u_;
    std::vector<BVH8Node> const& nodes_;
    std::vector<AABB> const& leaf_boxes_;
    std::vector<LeafPointers> const& leaf_pointers_;
    std::vector<TailorCoefficientsF16> const& leaf_coefficients_;
    std::vector<TailorCoefficientsF16> const& node_coefficients_;
    unsigned empty_ = 0;  // empty slots are numbered across the whole document
};

// The node coefficients unpacked on the device into half records.
std::vector<TailorCoefficientsF16> node_coefficients_on_host(BVH8Node const* nodes, unsigned n) {
    ScratchBuffer<TailorCoefficientsF16> unpacked(n, nullptr);
    ::unpack_node_coefficients(nodes, unpacked.get(), n, nullptr);
    CHECK_CUDA(cudaStreamSynchronize(nullptr));
    return copy_to_host(unpacked.get(), n);
}

}  // namespace

template <typename Geometry>
std::string TorvexBackend<Geometry>::dump() const {
    if (count == 0) return "digraph BVH8 {\n}\n";
    DeviceGuard guard(device_id);
    // The copies run on the legacy default stream; the tree is complete only
    // once the build's last stages have run on the engine's stream.
    CHECK_CUDA(cudaEventSynchronize(build_done));
    const Units u(scale);
    const std::size_t floats_per_element = sizeof(Geometry) / sizeof(float);

    std::string out = "digraph BVH8 {\n  node [fontname=\"Arial\", fontsize=10];\n  rankdir=TB;\n\n";
    if (count <= LEAF_SIZE) {
        // A single leaf is the whole tree: no nodes, no expansion printed.
        const std::vector<AABB> root = copy_to_host(node_boxes, 1);
        const ElementTable elements{copy_to_host(geometry, count * floats_per_element), count};
        out += "  L0 [shape=none, label=<\n";
        out += "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
               "BGCOLOR=\"#eaffea\">\n";
        out += "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF 0 (Root Leaf)"
               "</FONT></B></TD></TR>\n";
        const Vec3 com = decode_center(root[0].com, root[0].min, root[0].max);
        append(out,
               "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: (%.4f, %.4f, %.4f)</I></TD></TR>\n",
               com.x * u.length, com.y * u.length, com.z * u.length);
        aabb_row(out, root[0].min, root[0].max, u);
        for (std::size_t i = 0; i < count; ++i) {
            append(out,
                   "      <TR><TD>P%zu</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"9\">%s"
                   "</FONT></TD></TR>\n",
                   i, element_text(static_cast<Geometry const*>(nullptr), elements, i, u).c_str());
        }
        out += "    </TABLE>>];\n}\n";
        return out;
    }

    const std::size_t leaves = leaf_count();
    const unsigned n = copy_to_host(bvh8_node_count, 1)[0];
    // The node count comes from the device: never trust it beyond the capacity.
    const unsigned nodes_held = static_cast<unsigned>(std::min<std::size_t>(n, internal_node_count()));
    const std::vector<BVH8Node> nodes = copy_to_host(bvh8_nodes, nodes_held);
    const std::vector<AABB> leaf_boxes = copy_to_host(node_boxes + (leaves - 1), leaves);
    const ElementTable elements{copy_to_host(geometry, count * floats_per_element), count};
    const std::vector<LeafPointers> pointers = copy_to_host(leaf_pointers, nodes_held);
    const std::vector<TailorCoefficientsF16> leaf_coefficients = copy_to_host(this->leaf_coefficients, leaves);
    const std::vector<TailorCoefficientsF16> node_coefficients = node_coefficients_on_host(bvh8_nodes, nodes_held);

    if (nodes_held != 0) {
        TreeDocument<Geometry>(out, elements, u, nodes, leaf_boxes, pointers, leaf_coefficients,
                               node_coefficients)
            .write();
    }
    out += "}\n";
    return out;
}

template std::string TorvexBackend<Triangle>::dump() const;
template std::string TorvexBackend<PointNormal>::dump() const;
