// M2P, the tree code and the grid method: call order and node positions with a
// recording kernel, the depth and grid-size rules, the inlined default-kernel
// paths against the generic path bit for bit, failures and timing keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "nelo/nelo.hpp"

namespace {

template <class T, int DIM>
using S = nelo::NELO<T, DIM>;
template <class T, int DIM>
using pts = typename S<T, DIM>::points;

template <class T, int DIM>
pts<T, DIM> random_points(std::size_t n, unsigned seed, double lo = 0, double hi = 1) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    pts<T, DIM> p(n);
    for (auto& x : p)
        for (auto& c : x) c = T(u(g));
    return p;
}

template <class T>
std::vector<T> random_weights(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    std::vector<T> w(n);
    for (auto& x : w) x = T(u(g));
    return w;
}

// The default kernel behind a std::function: same values, but the solvers see a
// user kernel and take the generic, call-by-call path.
template <class T, int DIM>
void use_generic_default(S<T, DIM>& s) {
    s.set_fn(typename S<T, DIM>::kernel(
        [](const std::array<T, DIM>& x, const std::array<T, DIM>& y) { return nelo::default_kernel<T, DIM>{}(x, y); }));
    ASSERT_FALSE(s.has_default_kernel());
}

template <class T>
void expect_same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << "entry " << i;
}

template <class T>
double node_pos(T z, T h, T corner) {  // the specified grouping, in double
    return (static_cast<double>(z) + 1.0) * 0.5 * static_cast<double>(h) + static_cast<double>(corner);
}

// ---------------------------------------------------------------- M2P

template <class T>
void m2p_one_d_example() {
    S<T, 1> s;
    s.poly_ord = 2;
    const auto nodes = nelo::cheb_nodes<T, 1>(3);
    typename S<T, 1>::level mp(4, std::vector<T>(3));
    for (int b = 0; b < 4; ++b)
        for (int a = 0; a < 3; ++a) mp[b][a] = T(1 + 10 * b + a);
    std::vector<std::array<double, 2>> calls;  // (x, y) of every kernel call
    s.set_fn(typename S<T, 1>::kernel([&](const std::array<T, 1>& x, const std::array<T, 1>& y) {
        calls.push_back({double(x[0]), double(y[0])});
        return T(1) / (x[0] - y[0]);
    }));
    const pts<T, 1> targets{{T(0.5)}, {T(4.0)}};
    std::vector<T> ans{T(100), T(200)};
    nelo::operators::M2P<T, 1>(s.engine(), targets, 4, {T(0)}, T(4), nodes, mp, ans);

    // target 0.5 (box 0): boxes 2 and 3; target 4.0 (upper face, box 3): boxes 0 and 1
    const int boxes[2][2] = {{2, 3}, {0, 1}};
    ASSERT_EQ(calls.size(), 12u);
    for (int i = 0; i < 2; ++i) {
        T acc = i == 0 ? T(100) : T(200);
        for (int k = 0; k < 2; ++k)
            for (int a = 0; a < 3; ++a) {
                const int b = boxes[i][k];
                const T y = static_cast<T>(node_pos<T>(nodes[a][0], T(1), T(b) * T(1) + T(0)));
                const auto& c = calls[i * 6 + k * 3 + a];
                EXPECT_EQ(c[0], double(targets[i][0]));
                EXPECT_EQ(c[1], double(y)) << i << " " << b << " " << a;
                acc = T(1) / (targets[i][0] - y) * mp[b][a] + acc;
            }
        EXPECT_EQ(ans[i], acc);
    }

    // N = 1 and N = 2: every interaction list is empty, ans is left alone.
    calls.clear();
    for (std::uint64_t N : {1u, 2u}) {
        typename S<T, 1>::level lv(N, std::vector<T>(3, T(1)));
        nelo::operators::M2P<T, 1>(s.engine(), targets, N, {T(0)}, T(4), nodes, lv, ans);
    }
    nelo::operators::M2P<T, 1>(s.engine(), {}, 4, {T(0)}, T(4), nodes, mp, ans);
    EXPECT_TRUE(calls.empty());
}

TEST(M2P, OneDimensionalExampleOrderPositionsAndSums) {
    m2p_one_d_example<double>();
    m2p_one_d_example<float>();
}

// Node positions (xi + 1) * 0.5 * h + corner, formed in double and rounded once,
// with corner = c * h + origin in T: checked on a cube whose box side rounds, and
// shown to differ from the two nearby groupings (all in T; M2L's) somewhere.
template <class T, class Solve>
void node_positions_follow_grouping(Solve&& solve) {
    std::array<T, 2> origin{T(0.1), T(-0.37)};
    T length = T(4.3);
    std::vector<std::array<double, 2>> ys;
    solve(origin, length, ys);  // may replace the cube by the one it used
    const T h = length / T(4);
    const auto x = nelo::cheb_nodes_1d<T>(4);
    ASSERT_FALSE(ys.empty());
    int in_t = 0, m2l = 0;
    for (const auto& y : ys) {
        for (int d = 0; d < 2; ++d) {
            // recover box and node from the position, then recompute it three ways
            bool found = false;
            for (int c = 0; c < 4 && !found; ++c)
                for (int j = 0; j < 4 && !found; ++j) {
                    const T corner = T(c) * h + origin[d];
                    const T expected = static_cast<T>(node_pos<T>(x[j], h, corner));
                    if (double(expected) != y[d]) continue;
                    found = true;
                    in_t += (x[j] + T(1)) * T(0.5) * h + corner != expected;
                    m2l += ((x[j] + T(1)) * T(0.5) + T(c)) * h + origin[d] != expected;
                }
            EXPECT_TRUE(found) << y[d];
        }
    }
    if (sizeof(T) == 4) {
        EXPECT_GT(in_t, 0);
    }
    EXPECT_GT(m2l, 0);
}

template <class T>
auto recording_kernel(std::vector<std::array<double, 2>>& ys) {
    return typename S<T, 2>::kernel([&ys](const std::array<T, 2>&, const std::array<T, 2>& y) {
        ys.push_back({double(y[0]), double(y[1])});
        return T(1);
    });
}

template <class T>
void node_positions_both_solvers() {
    // M2P on a level of 4 x 4 boxes, targets spread over the cube
    node_positions_follow_grouping<T>([](auto& origin, T& length, auto& ys) {
        S<T, 2> s;
        s.set_fn(recording_kernel<T>(ys));
        const auto nodes = nelo::cheb_nodes<T, 2>(4);
        typename S<T, 2>::level mp(16, std::vector<T>(nodes.size(), T(1)));
        pts<T, 2> tgt;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) tgt.push_back({origin[0] + length * T(i * 0.25 + 0.1), origin[1] + length * T(j * 0.25 + 0.1)});
        std::vector<T> ans(tgt.size());
        nelo::operators::M2P<T, 2>(s.engine(), tgt, 4, origin, length, nodes, mp, ans);
    });
    // nrnmm with N = 4 on the same cube: its corners span exactly this cube
    node_positions_follow_grouping<T>([](auto& origin, T& length, auto& ys) {
        S<T, 2> s;
        s.set_fn(recording_kernel<T>(ys));
        s.set_poly_ord(3);
        s.set_nrn_N(4);
        s.set_solver_type("nrnmm");
        const pts<T, 2> corners{origin, {origin[0] + length, origin[1] + length}};
        std::vector<T> ans;
        s.solve(corners, corners, ans);
        s.get_origin_and_length(corners, corners, origin, length);
        std::vector<std::array<double, 2>> far;  // drop the two direct pairs
        for (const auto& y : ys)
            if (!(y[0] == double(corners[0][0]) || y[0] == double(corners[1][0]))) far.push_back(y);
        ys = far;
    });
}

TEST(M2P, NodePositionsFollowSpecifiedGrouping) {
    node_positions_both_solvers<double>();
    node_positions_both_solvers<float>();
}

// A box side that is not a power of two and an offset origin make the node
// positions round; both paths must still agree bit for bit on every level.
template <class T, int DIM>
void m2p_default_equals_generic(int poly_ord) {
    const auto src = random_points<T, DIM>(700, 1, -1.3, 2.1);
    const auto tgt = random_points<T, DIM>(500, 2, -1.3, 2.1);
    const auto w = random_weights<T>(src.size(), 3);
    S<T, DIM> s;
    s.poly_ord = poly_ord;
    std::array<T, DIM> origin;
    T length;
    s.get_origin_and_length(tgt, src, origin, length);
    for (std::int32_t N : {4, 8, 16}) {
        if (DIM == 3 && N == 16) continue;
        std::vector<std::vector<std::uint64_t>> bs;
        typename S<T, DIM>::level mp;
        pts<T, DIM> nodes;
        nelo::operators::P2M<T, DIM>(s.poly_ord, w, src, N, origin, length / T(N), bs, mp, nodes);
        std::vector<T> fast(tgt.size(), T(0.25)), slow(tgt.size(), T(0.25));
        nelo::operators::M2P<T, DIM>(s.engine(), tgt, N, origin, length, nodes, mp, fast);
        S<T, DIM> g;
        use_generic_default(g);
        nelo::operators::M2P<T, DIM>(g.engine(), tgt, N, origin, length, nodes, mp, slow);
        expect_same_bits(fast, slow);
    }
}

TEST(M2P, InlinedDefaultKernelBitIdenticalToGeneric) {
    m2p_default_equals_generic<double, 1>(3);
    m2p_default_equals_generic<float, 1>(4);
    m2p_default_equals_generic<double, 2>(2);
    m2p_default_equals_generic<float, 2>(3);
    m2p_default_equals_generic<double, 3>(1);
    m2p_default_equals_generic<float, 3>(2);
}

// ---------------------------------------------------------------- depth and grid-size rules

TEST(Tree, DepthRuleTableWrittenBackAndKept) {
    struct row {
        int dim;
        std::size_t nt;
        int depth;
    };
    const row table[] = {{1, 0, 1},    {1, 1, 1},     {1, 2, 1},      {1, 3, 2},     {1, 7, 2},    {1, 8, 3},
                         {1, 21, 4},   {1, 55, 5},    {1, 149, 6},    {1, 1000, 7},  {2, 7, 1},    {2, 8, 2},
                         {2, 54, 2},   {2, 55, 3},    {2, 404, 4},    {2, 2981, 5},  {2, 10000, 5}, {2, 22027, 6},
                         {3, 20, 1},   {3, 21, 2},    {3, 100, 2},    {3, 403, 2},   {3, 404, 3},  {3, 1000, 3},
                         {3, 8104, 4}, {3, 162755, 5}, {3, 1000000, 5}};
    for (const row& r : table) {
        // No sources: the rule runs, then the solve returns.
        auto run = [&](auto s) {
            using O = decltype(s);
            typename O::points tgt(r.nt);
            std::vector<typename O::value_type> ans;
            s.tree(tgt, {}, {}, ans);
            EXPECT_EQ(s.Depth, r.depth) << "dim " << r.dim << " nt " << r.nt;
            EXPECT_EQ(ans.size(), r.nt);
            EXPECT_TRUE(s.timings.empty());
            // kept for later solves of the object, whatever their size
            s.tree(typename O::points(300000 / (r.nt + 1)), {}, {}, ans);
            EXPECT_EQ(s.Depth, r.depth);
        };
        if (r.dim == 1) run(S<double, 1>{}), run(S<float, 1>{});
        if (r.dim == 2) run(S<double, 2>{}), run(S<float, 2>{});
        if (r.dim == 3) run(S<double, 3>{}), run(S<float, 3>{});
    }
    S<double, 3> s;
    s.set_Depth(2);
    std::vector<double> ans;
    s.tree(pts<double, 3>(100000), {}, {}, ans);
    EXPECT_EQ(s.Depth, 2);  // a set depth is used unchanged
}

TEST(Nrnmm, GridSizeTableWrittenBackAndKept) {
    struct row {
        std::size_t n;
        int N[3];
    };
    const row table[] = {{0, {1, 1, 1}},        {1, {2, 2, 2}},       {2, {3, 3, 2}},       {10, {6, 4, 3}},
                         {100, {18, 6, 4}},     {1000, {55, 10, 6}},  {10000, {174, 18, 9}}, {100000, {548, 31, 12}},
                         {1000000, {1733, 55, 18}}};
    for (const row& r : table) {
        auto run = [&](auto s, int expect) {
            using O = decltype(s);
            typename O::points src(r.n);
            std::vector<typename O::value_type> ans{1, 2};
            s.nrnmm({}, src, ans);  // no targets: the rule runs, then the solve returns
            EXPECT_EQ(s.nrn_N, expect) << "dim " << O::dim << " n " << r.n;
            EXPECT_TRUE(ans.empty());
            EXPECT_TRUE(s.timings.empty());
            s.nrnmm({}, typename O::points(7), ans);
            EXPECT_EQ(s.nrn_N, expect);
        };
        run(S<double, 1>{}, r.N[0]), run(S<float, 1>{}, r.N[0]);
        run(S<double, 2>{}, r.N[1]), run(S<float, 2>{}, r.N[1]);
        run(S<double, 3>{}, r.N[2]), run(S<float, 3>{}, r.N[2]);
    }
    // For float the count is rounded to float before the power.
    EXPECT_EQ((nelo::detail::nrn_grid_size<double, 1>(16779675)), 7095);
    EXPECT_EQ((nelo::detail::nrn_grid_size<float, 1>(16779675)), 7096);
    EXPECT_EQ((nelo::detail::nrn_grid_size<double, 2>(16867449)), 112);
    EXPECT_EQ((nelo::detail::nrn_grid_size<float, 2>(16867449)), 111);

    // 10^3 sources in 3D give 6, and a later solve with 10 sources still uses 6.
    S<double, 3> s;
    s.set_solver_type("nrnmm");
    std::vector<double> ans;
    s.solve(random_points<double, 3>(5, 1), random_points<double, 3>(1000, 2), ans);
    EXPECT_EQ(s.nrn_N, 6);
    s.solve(random_points<double, 3>(5, 1), random_points<double, 3>(10, 2), ans);
    EXPECT_EQ(s.nrn_N, 6);
}

// ---------------------------------------------------------------- empty lists, failures

template <class O>
void empty_lists(const std::string& type) {
    using T = typename O::value_type;
    O s;
    s.set_solver_type(type);
    // No sources: ans keeps one entry per target, values as passed; nothing timed.
    std::vector<T> ans{T(0), T(5)};
    s.solve(random_points<T, O::dim>(3, 1), typename O::points{}, ans);
    EXPECT_EQ(ans, (std::vector<T>{T(0), T(5), T(0)}));
    EXPECT_TRUE(s.timings.empty());
    // No targets: ans becomes empty and a wrong weight count is not looked at.
    s.solve(typename O::points{}, std::vector<T>(1), random_points<T, O::dim>(3, 2), ans);
    EXPECT_TRUE(ans.empty());
    EXPECT_EQ(s.timings.size(), 1u);  // only the total-time entry of the weighted solve
}

TEST(TreeNrnmm, EmptyLists) {
    for (const char* t : {"tree", "nrnmm"}) {
        empty_lists<S<double, 1>>(t);
        empty_lists<S<float, 2>>(t);
        empty_lists<S<double, 3>>(t);
    }
}

template <class O>
std::string failure(const std::string& type, const std::function<void(O&)>& setup, std::size_t nw = 3,
                    typename O::points src = random_points<typename O::value_type, O::dim>(3, 2)) {
    using T = typename O::value_type;
    O s;
    s.set_solver_type(type);
    setup(s);
    std::vector<T> ans;
    try {
        s.solve(random_points<T, O::dim>(4, 1), std::vector<T>(nw, T(1)), src, ans);
    } catch (const nelo::error& e) {
        EXPECT_TRUE(s.timings.empty()) << "a stage ran before the failure";
        EXPECT_EQ(ans.size(), 4u);
        return e.what();
    }
    return "no error";
}

TEST(TreeNrnmm, FailuresBeforeAnyWork) {
    using O = S<double, 3>;
    auto none = [](O&) {};
    for (std::string t : {"tree", "nrnmm"}) {
        const std::string path = "src/" + t + ":";
        auto match = [&](const std::string& what, const std::string& text) {
            EXPECT_EQ(what.rfind(path, 0), 0u) << what;
            EXPECT_NE(what.find(" ERROR : " + text), std::string::npos) << what;
        };
        match(failure<O>(t, none, 2), "source_weight size (2) != source size (3)");
        match(failure<O>(t, none, 4), "source_weight size (4) != source size (3)");
        match(failure<O>(t, [](O& s) { s.set_poly_ord(-2); }), "poly_ord should be >= -1 but -2");
        auto nan_src = random_points<double, 3>(3, 2);
        nan_src[1][2] = std::nan("");
        match(failure<O>(t, none, 3, nan_src), "source 1 has a non-finite coordinate");
        auto inf_src = random_points<double, 3>(3, 2);
        inf_src[0][0] = INFINITY;
        match(failure<O>(t, none, 3, inf_src), "source 0 has a non-finite coordinate");
    }
    EXPECT_NE(failure<O>("tree", [](O& s) { s.set_Depth(32); }).find("Depth should be <= 31 but 32"),
              std::string::npos);
    // A grid whose box count overflows, or that no machine's memory holds.
    for (int N : {2147483647, 1 << 20}) {
        const std::string what = failure<O>("nrnmm", [N](O& s) { s.set_nrn_N(N); });
        EXPECT_EQ(what.rfind("src/nrnmm:", 0), 0u) << what;
        EXPECT_NE(what.find("nrn_N (" + std::to_string(N) + ") gives a grid of"), std::string::npos) << what;
    }
    for (int depth : {23, 31}) {  // 2^66 leaf boxes; 2^90
        const std::string what = failure<O>("tree", [depth](O& s) { s.set_Depth(depth); });
        EXPECT_NE(what.find("Depth (" + std::to_string(depth) + ") gives a grid of"), std::string::npos) << what;
    }
    {
        S<float, 2> s;  // 2^60 leaf boxes fit the count but no memory
        s.set_Depth(31);
        std::vector<float> ans;
        try {
            s.tree(random_points<float, 2>(2, 1), random_points<float, 2>(2, 2), ans);
            ADD_FAILURE() << "no error";
        } catch (const nelo::error& e) {
            EXPECT_NE(std::string(e.what()).find("src/tree:"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("Depth (31) gives a grid of 1152921504606846976 boxes"), std::string::npos)
                << e.what();
        }
    }
    // The weighted forms with a wrong count also fail when called directly.
    O s;
    std::vector<double> ans;
    EXPECT_THROW(s.tree(random_points<double, 3>(2, 1), {1.0}, random_points<double, 3>(2, 2), ans), nelo::error);
    EXPECT_THROW(s.nrnmm(random_points<double, 3>(2, 1), {1.0}, random_points<double, 3>(2, 2), ans), nelo::error);
}

// All points at one place: the cube gets side 1, every point lands in box 0 and
// the sum is the direct one.
TEST(TreeNrnmm, ZeroSideCubeIsDirectSum) {
    for (const char* t : {"tree", "nrnmm"}) {
        S<float, 2> s;
        s.set_solver_type(t);
        s.set_fn(typename S<float, 2>::kernel([](const std::array<float, 2>&, const std::array<float, 2>&) { return 2.0f; }));
        const pts<float, 2> p(5, {1.5f, -2.0f});
        std::vector<float> ans;
        s.solve(p, std::vector<float>{1, 2, 3, 4, 5}, p, ans);
        EXPECT_EQ(ans, std::vector<float>(5, 30.0f)) << t;
    }
}

// ---------------------------------------------------------------- call order of the drivers

// 1D, cube [0, 4], N = 4 boxes: sources in the middle of each box, one target on
// the upper face. The target lies in box 3: the sources of boxes 2 and 3 are summed
// directly, boxes 0 and 1 only through their node points.
template <class O>
std::vector<std::array<double, 2>> upper_face_calls(const std::string& type) {
    using T = typename O::value_type;
    O s;
    s.set_solver_type(type);
    s.set_poly_ord(1);
    s.set_Depth(3);
    s.set_nrn_N(4);
    std::vector<std::array<double, 2>> calls;
    s.set_fn(typename O::kernel([&](const std::array<T, 1>& x, const std::array<T, 1>& y) {
        calls.push_back({double(x[0]), double(y[0])});
        return nelo::default_kernel<T, 1>{}(x, y);
    }));
    const typename O::points src{{T(0)}, {T(1.5)}, {T(2.5)}, {T(3.5)}};
    std::vector<T> ans;
    s.solve({{T(4)}}, src, ans);
    return calls;
}

template <class T>
void check_upper_face(const std::string& type) {
    const auto calls = upper_face_calls<S<T, 1>>(type);
    const auto x = nelo::cheb_nodes_1d<T>(2);
    std::vector<double> ys;
    for (const auto& c : calls) {
        EXPECT_EQ(c[0], 4.0);
        ys.push_back(c[1]);
    }
    // nodes of boxes 0 and 1 (corner b * h + origin, h = 1), then sources 2.5, 3.5
    std::vector<double> expect;
    for (int b = 0; b < 2; ++b)
        for (int a = 0; a < 2; ++a) expect.push_back(double(static_cast<T>(node_pos<T>(x[a], T(1), T(b)))));
    expect.push_back(2.5);
    expect.push_back(3.5);
    EXPECT_EQ(ys, expect) << type;
}

TEST(TreeNrnmm, UpperFaceTargetUsesLastBoxAndOrder) {
    for (const char* t : {"tree", "nrnmm"}) {
        check_upper_face<double>(t);
        check_upper_face<float>(t);
    }
}

// ---------------------------------------------------------------- inlined paths equal the generic path

template <class T, int DIM>
void default_equals_generic(const std::string& type, int poly_ord, int depth_or_n, std::size_t nt, std::size_t ns) {
    auto tgt = random_points<T, DIM>(nt, 11, -0.7, 3.3);
    auto src = random_points<T, DIM>(ns, 12, -0.7, 3.3);
    tgt[0].fill(T(3.3));  // upper faces
    src[0].fill(T(-0.7));
    const auto w = random_weights<T>(ns, 13);
    std::vector<T> fast, slow, fast1, ones1;
    S<T, DIM> a, b, c;
    for (S<T, DIM>* s : {&a, &b, &c}) {
        s->set_solver_type(type);
        s->set_poly_ord(poly_ord);
        s->set_Depth(depth_or_n);
        s->set_nrn_N(depth_or_n);
    }
    use_generic_default(b);
    a.solve(tgt, w, src, fast);
    b.solve(tgt, w, src, slow);
    expect_same_bits(fast, slow);
    // unweighted equals weighted with ones, bit for bit
    a.solve(tgt, src, fast1);
    c.solve(tgt, std::vector<T>(ns, T(1)), src, ones1);
    expect_same_bits(fast1, ones1);
}

TEST(Nrnmm, InlinedDefaultKernelBitIdenticalToGeneric) {
    default_equals_generic<double, 1>("nrnmm", 3, 9, 300, 400);
    default_equals_generic<float, 1>("nrnmm", 2, 17, 300, 400);
    default_equals_generic<double, 2>("nrnmm", 2, 7, 300, 500);
    default_equals_generic<float, 2>("nrnmm", 4, 5, 300, 500);
    default_equals_generic<double, 3>("nrnmm", 1, 4, 200, 600);
    default_equals_generic<float, 3>("nrnmm", 2, 3, 200, 600);
    default_equals_generic<double, 3>("nrnmm", -1, 4, 100, 300);  // no nodes: near boxes only
    default_equals_generic<float, 2>("nrnmm", 0, -1, 60, 70);     // default grid
}

TEST(Tree, InlinedDefaultKernelBitIdenticalToGeneric) {
    for (int depth : {1, 2, 3, 4, 5}) {
        default_equals_generic<double, 1>("tree", 3, depth, 300, 400);
        default_equals_generic<float, 1>("tree", 2, depth, 300, 400);
        default_equals_generic<double, 2>("tree", 2, depth, 300, 500);
        default_equals_generic<float, 2>("tree", 4, depth, 300, 500);
        default_equals_generic<double, 3>("tree", 1, depth, 200, 600);
        default_equals_generic<float, 3>("tree", 2, depth, 200, 600);
    }
}

// ---------------------------------------------------------------- timing keys

template <class T, int DIM>
std::vector<std::string> keys_after(const std::string& type, int depth_or_n, const pts<T, DIM>& tgt,
                                    const pts<T, DIM>& src, bool generic) {
    S<T, DIM> s;
    s.set_solver_type(type);
    s.set_Depth(depth_or_n);
    s.set_nrn_N(depth_or_n);
    if (generic) use_generic_default(s);
    std::vector<T> ans;
    s.solve(tgt, src, ans);  // unweighted: no total-time entry
    s.solve(tgt, src, ans);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.timings) {
        keys.push_back(k);
        EXPECT_GE(v, 0.0);
        EXPECT_EQ(v, std::floor(v));
    }
    return keys;
}

TEST(TreeNrnmm, TimingKeysCreatedAsSpecified) {
    using V = std::vector<std::string>;
    const auto t3 = random_points<double, 3>(50, 1), s3 = random_points<double, 3>(80, 2);
    for (bool generic : {false, true}) {
        for (int depth : {1, 2, 3}) EXPECT_EQ((keys_after<double, 3>("tree", depth, t3, s3, generic)), (V{"M2P", "P2M", "P2P"}));
        // N = 1 or 2: every box is near, no "M2P"
        for (int N : {1, 2}) EXPECT_EQ((keys_after<double, 3>("nrnmm", N, t3, s3, generic)), (V{"P2M", "P2P"}));
        EXPECT_EQ((keys_after<double, 3>("nrnmm", 5, t3, s3, generic)), (V{"M2P", "P2M", "P2P"}));
        // N = 3 in 1D with every target in the middle box: no far box is visited
        const pts<float, 1> mid_t{{1.2f}, {1.5f}, {1.9f}}, ends{{0.0f}, {3.0f}};
        EXPECT_EQ((keys_after<float, 1>("nrnmm", 3, mid_t, ends, generic)), (V{"P2M", "P2P"}));
        const pts<float, 1> low_t{{0.2f}};
        EXPECT_EQ((keys_after<float, 1>("nrnmm", 3, low_t, ends, generic)), (V{"M2P", "P2M", "P2P"}));
    }
    EXPECT_EQ((keys_after<double, 3>("tree", 5, t3, s3, false)), (V{"M2M", "M2P", "P2M", "P2P"}));
}

}  // namespace
