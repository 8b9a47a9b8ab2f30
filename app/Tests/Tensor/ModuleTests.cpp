/*
 * Checks that a tree of modules behaves as one flat, dotted-name set of parameters, and that a
 * convolution computed in bands equals the whole one. The tree tests list the parameters, quantize
 * layers chosen by a filter, and load weights from a map whose keys are the listed names. A
 * rejected load must leave the tree untouched, so one tree serves all the failing cases and then a
 * good one. The convolution test runs the full forward pass first and compares each band with its
 * rows.
 */
#include <gtest/gtest.h>

#include "Tensor/Kernels.h"
#include "Tensor/Module.h"

using namespace tensor;

namespace {

class Block : public Module {
 public:
  Block() : Module("Block"), proj(8, 4), norm(4), table(10, 32) {
    // The names given here become the segments of dotted paths, so renaming one changes the
    // listing, the filter's paths and the error messages expected below.
    addChild("proj", proj);
    addChild("norm", norm);
    addChild("table", table);
  }
  Linear proj;
  LayerNorm norm;
  Embedding table;
};

class Tree : public Module {
 public:
  // The false leaves out the bias, which is why head lists a weight only.
  Tree() : Module("Tree"), head(4, 2, false) {
    addChild("block", block);
    addChild("head", head);
  }
  Block block;
  Linear head;
};

// Gives update a complete map by taking names, shapes and types from the tree itself; the element
// values are not set because no test reads them.
TensorMap fullWeights(Tree& tree) {
  TensorMap w;
  for (const auto& p : tree.parameterList()) w[p.name] = Tensor(p.shape, p.dtype);
  return w;
}

// Catches Error only, so an exception of another type escapes and fails the calling test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ModuleTree, SortedFlatListingWithShapes) {
  Tree tree;
  auto list = tree.parameterList();
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.name);
  // The order is that of the full path, not of registration: Block adds proj before norm, yet norm
  // comes first. The indices 3 and 4 below rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"block.norm.bias", "block.norm.weight", "block.proj.bias", "block.proj.weight",
                                             "block.table.weight", "head.weight"}));
  EXPECT_EQ(list[3].shape, (Shape{4, 8}));
  EXPECT_EQ(list[4].shape, (Shape{10, 32}));
}

TEST(ModuleTree, QuantizeFollowsTheFilter) {
  Tree tree;
  std::vector<std::string> offered;
  tree.quantize([&](const std::string& path, Module&) -> std::optional<QuantParams> {
    offered.push_back(path);
    if (path == "block.table") return QuantParams{32, 4, QuantMode::Affine};
    return std::nullopt;
  });
  // Neither the norm nor the containers are offered to the filter, only the linear and embedding
  // layers.
  EXPECT_EQ(offered, (std::vector<std::string>{"block.proj", "block.table", "head"}));
  auto list = tree.parameterList();
  std::map<std::string, ParameterInfo> byName;
  for (auto& p : list) byName.emplace(p.name, p);
  // A row of 32 codes at 4 bits is 128 bits, or four U32 words. It is also a single group of 32,
  // hence one scale and one bias a row.
  EXPECT_EQ(byName.at("block.table.weight").shape, (Shape{10, 4}));
  EXPECT_EQ(byName.at("block.table.weight").dtype, DType::U32);
  EXPECT_EQ(byName.at("block.table.scales").shape, (Shape{10, 1}));
  EXPECT_EQ(byName.at("block.table.biases").shape, (Shape{10, 1}));
  EXPECT_EQ(byName.at("block.proj.weight").shape, (Shape{4, 8}));
  // A fresh tree, since quantize changed the first one in place.
  Tree mx;
  mx.quantize([](const std::string& path, Module&) -> std::optional<QuantParams> {
    if (path == "block.table") return QuantParams{32, 4, QuantMode::MxFp4};
    return std::nullopt;
  });
  auto mlist = mx.parameterList();
  std::map<std::string, ParameterInfo> m;
  for (auto& p : mlist) m.emplace(p.name, p);
  EXPECT_EQ(m.at("block.table.scales").dtype, DType::U8);
  EXPECT_EQ(m.count("block.table.biases"), 0u);
}

TEST(ModuleTree, UpdateChecksEveryNameShapeAndType) {
  Tree tree;
  auto good = fullWeights(tree);
  struct Case { const char* name; std::function<void(TensorMap&)> change; const char* message; };
  // An unknown key is reported by the module where the lookup stops: Block for a path that enters
  // block, Tree for a top-level name. The shape case keeps 32 elements, so comparing sizes alone
  // would not catch it.
  const Case cases[] = {
      {"unknown key", [](TensorMap& w) { w["block.extra.weight"] = Tensor({1}); }, "Key block.extra.weight not found in Block"},
      {"unknown top key", [](TensorMap& w) { w["nothing"] = Tensor({1}); }, "Key nothing not found in Tree"},
      {"missing", [](TensorMap& w) { w.erase("head.weight"); }, "Parameter head.weight of Linear was not given"},
      {"shape", [](TensorMap& w) { w["block.proj.weight"] = Tensor({8, 4}); }, "Shape mismatch for parameter block.proj.weight: expected [4, 8], got [8, 4]"},
      {"type", [](TensorMap& w) { w["block.norm.bias"] = Tensor({4}, DType::U32); }, "Parameter block.norm.bias holds U32, expected F16, BF16 or F32"},
  };
  for (const auto& c : cases) {
    // Each case spoils its own copy, so it holds exactly one fault and good stays complete for the
    // update that must succeed.
    TensorMap w = good;
    c.change(w);
    EXPECT_EQ(errorOf([&] { tree.update(w); }), c.message) << c.name;
  }
  // Nothing was set by the failed updates.
  EXPECT_FALSE(tree.head.weight.value.defined());
  good["block.proj.weight"] = Tensor({4, 8}, DType::BF16);
  EXPECT_NO_THROW(tree.update(good));
  EXPECT_TRUE(tree.head.weight.value.defined());
  EXPECT_EQ(tree.block.proj.matrix().weight.dtype(), DType::BF16);  // kept as given, read by the kernels
}

TEST(Conv2dBands, BandsAreTheWholeConvolutionsRows) {
  struct Case { int64_t in, out, k, stride, pad, groups, H, W; };
  // The subsampling's first convolution, its depthwise ones, a pointwise one, and one with an odd height.
  const Case cases[] = {{1, 4, 3, 2, 1, 1, 23, 9}, {4, 4, 3, 2, 1, 4, 20, 7}, {3, 5, 1, 1, 0, 1, 6, 4}, {2, 2, 3, 1, 1, 2, 5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE("in " + std::to_string(c.in) + " groups " + std::to_string(c.groups) + " H " + std::to_string(c.H));
    Conv2d conv(c.in, c.out, c.k, c.k, c.stride, c.stride, c.pad, c.pad, c.groups);
    // The last weight dimension is the input channels of one group: 4 inputs in 4 groups give 1.
    Tensor w({c.out, c.k, c.k, c.in / c.groups}), b({c.out});
    for (int64_t i = 0; i < w.size(); ++i) w.f32()[i] = static_cast<float>((i * 7919) % 13) / 13.0f - 0.5f;
    for (int64_t i = 0; i < b.size(); ++i) b.f32()[i] = 0.1f * static_cast<float>(i);
    conv.weight.value = w;
    conv.bias.value = b;
    conv.prepare();
    std::vector<float> x(static_cast<size_t>(c.H * c.W * c.in));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 104729) % 17) / 17.0f - 0.4f;
    const int64_t Ho = kernels::convOutSize(c.H, c.k, c.stride, c.pad), Wo = kernels::convOutSize(c.W, c.k, c.stride, c.pad);
    const int64_t rowSize = Wo * c.out;
    std::vector<float> whole(static_cast<size_t>(Ho * rowSize));
    conv.forward(x.data(), c.H, c.W, whole.data());
    // Bands of every size, each given only the input rows it reads.
    for (int64_t band = 1; band <= Ho; ++band)
      for (int64_t r0 = 0; r0 < Ho; r0 += band) {
        const int64_t r1 = std::min(Ho, r0 + band);
        // The input rows that output rows [r0, r1) touch, cut to the image because padding rows
        // are not stored. With stride 2, pad 1 and k 3, output rows 5 to 9 need input rows 9 to
        // 19, so lo is 9 and hi is 20.
        const int64_t lo = std::max<int64_t>(0, r0 * c.stride - c.pad), hi = std::min(c.H, (r1 - 1) * c.stride - c.pad + c.k);
        std::vector<float> given(x.begin() + lo * c.W * c.in, x.begin() + hi * c.W * c.in), part(static_cast<size_t>((r1 - r0) * rowSize));
        // The buffer starts at input row lo, while the full height is still passed so that the
        // real image edges can be told from the band's.
        conv.forwardRows(given.data(), lo, hi - lo, c.H, c.W, r0, r1, part.data());
        // Equality is exact: a row's result may not depend on how the output was cut into bands.
        for (size_t i = 0; i < part.size(); ++i)
          ASSERT_EQ(part[i], whole[static_cast<size_t>(r0 * rowSize) + i]) << "band " << band << " from row " << r0 << " at " << i;
      }
    // A band whose rows were not given is refused, not read past its buffer.
    std::vector<float> part(static_cast<size_t>(rowSize));
    // Only input row 1 is given, which the last output row does not read in any of these cases; in
    // the first, output row 11 needs rows 21 and 22.
    EXPECT_THROW(conv.forwardRows(x.data() + c.W * c.in, 1, 1, c.H, c.W, Ho - 1, Ho, part.data()), Error);
  }
}
