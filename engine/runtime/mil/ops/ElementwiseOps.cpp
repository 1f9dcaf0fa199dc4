// Element-wise operations with numpy broadcasting: arithmetic, comparisons and
// logic on two inputs, `select` on three, and the unary math functions, `clip`,
// `threshold` and `cast`.
//
// Floating-point tensors (fp16 and fp32) compute in float32; integers and bools
// in int32. An fp32 -> fp16 cast therefore keeps the float32 value: results
// agree with an fp16 evaluation within fp16's precision but are not rounded to it.

#include <cmath>
#include <limits>

#include "runtime/VectorMath.h"
#include "runtime/mil/ops/OpSupport.h"

namespace tessarine::ml::mil {

namespace {

using ops::forEachRun;

// The order matters: isComparison tests op >= equal, so arithmetic must stay before equal and
// anything that yields a truth value must come after it. An operation put on the wrong side would
// get the wrong output type and the wrong run-time storage in BinaryKernel.
enum class BinaryOp {
    add, sub, mul, realDiv, floorDiv, mod, pow, maximum, minimum,
    equal, notEqual, less, lessEqual, greater, greaterEqual,
    logicalAnd, logicalOr, logicalXor,
};

// True for the logical operations as well as for the six comparisons, since they follow equal in
// the enum.
constexpr bool isComparison(BinaryOp op) { return op >= BinaryOp::equal; }

// Rounds the quotient toward negative infinity for both number kinds, and pairs with modulo so
// that a == floorDivide(a, b) * b + modulo(a, b) for ordinary integers with a nonzero b.
template <class T> inline T floorDivide(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::floor(a / b);
    } else {
        // Integer division by zero is undefined behaviour in C++, so a zero divisor yields 0. The
        // floating-point branch needs no such guard and follows IEEE rules.
        if (b == 0) return 0;
        T q = a / b;
        // C++ truncates toward zero, so an inexact quotient of operands with different signs is
        // one too high. For -7 and 2, q starts as -3, the remainder is -1 and the signs differ,
        // which gives -4.
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    }
}

// The remainder takes the sign of the divisor, whereas % and fmod take the sign of the dividend.
template <class T> inline T modulo(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        const T r = std::fmod(a, b);
        return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
    } else {
        if (b == 0) return 0;
        const T r = a % b;
        // Adding b once moves r to the divisor's side of zero: -7 mod 2 starts as -1 and becomes
        // 1, and 7 mod -2 starts as 1 and becomes -1. A zero remainder is left alone, or it would
        // turn into b itself.
        return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
    }
}

// One element of a binary operation, computed in type C. The if constexpr chain keeps a single
// branch per instantiation, which lets the deduced return type differ: a C for arithmetic, an
// int32 of 0 or 1 for comparisons and logic. Pow goes through double, which holds every int32
// exactly, and an integer result is then truncated, so 2 to the power -1 gives 0.
template <BinaryOp Op, class C> inline auto apply(C a, C b) {
    if constexpr (Op == BinaryOp::add) return a + b;
    else if constexpr (Op == BinaryOp::sub) return a - b;
    else if constexpr (Op == BinaryOp::mul) return a * b;
    else if constexpr (Op == BinaryOp::realDiv) {
        // Integer operands truncate toward zero here, unlike floorDivide: -7 over 2 gives -3. A
        // zero divisor gives 0, again to avoid undefined behaviour.
        if constexpr (std::is_floating_point_v<C>) return a / b;
        else return b == 0 ? C{0} : static_cast<C>(a / b);
    }
    else if constexpr (Op == BinaryOp::floorDiv) return floorDivide(a, b);
    else if constexpr (Op == BinaryOp::mod) return modulo(a, b);
    else if constexpr (Op == BinaryOp::pow) return static_cast<C>(std::pow(static_cast<double>(a), static_cast<double>(b)));
    else if constexpr (Op == BinaryOp::maximum) return a > b ? a : b;
    else if constexpr (Op == BinaryOp::minimum) return a < b ? a : b;
    else if constexpr (Op == BinaryOp::equal) return static_cast<std::int32_t>(a == b);
    else if constexpr (Op == BinaryOp::notEqual) return static_cast<std::int32_t>(a != b);
    else if constexpr (Op == BinaryOp::less) return static_cast<std::int32_t>(a < b);
    else if constexpr (Op == BinaryOp::lessEqual) return static_cast<std::int32_t>(a <= b);
    else if constexpr (Op == BinaryOp::greater) return static_cast<std::int32_t>(a > b);
    else if constexpr (Op == BinaryOp::greaterEqual) return static_cast<std::int32_t>(a >= b);
    else if constexpr (Op == BinaryOp::logicalAnd) return static_cast<std::int32_t>((a != 0) && (b != 0));
    else if constexpr (Op == BinaryOp::logicalOr) return static_cast<std::int32_t>((a != 0) || (b != 0));
    else return static_cast<std::int32_t>((a != 0) != (b != 0));
}

/// The run loop with the common stride patterns spelled out so they vectorise.
template <BinaryOp Op, class C, class A, class B, class R>
void binaryRuns(const Tensor& x, const Tensor& y, const Tensor& out, int threads) {
    // A, B and R must match the actual storage of the tensors, since the casts are unchecked.
    // BinaryKernel::run picks them from storage(), while C is the type the operands are converted
    // to before the operation.
    const A* a = static_cast<const A*>(x.data);
    const B* b = static_cast<const B*>(y.data);
    R* r = static_cast<R*>(out.data);
    // Each call receives a run: the output offset o, one starting offset per input, the length n,
    // and the distance each input advances per element. The output itself is written contiguously
    // from o.
    forEachRun<2>(out.shape, {&x.shape, &y.shape}, threads,
                  [&](std::int64_t o, const std::array<std::int64_t, 2>& in, std::int64_t n, const std::array<std::int64_t, 2>& step) {
                      const A* pa = a + in[0];
                      const B* pb = b + in[1];
                      R* pr = r + o;
                      // Any step other than 1 is handled as an input that repeats one element for
                      // the whole run, so these branches rely on steps being 1 or 0. The case with
                      // both at 1 has to come first, because the next two tests look at one input
                      // only.
                      if (step[0] == 1 && step[1] == 1) {
#pragma omp simd
                          for (std::int64_t i = 0; i < n; ++i) pr[i] = static_cast<R>(apply<Op, C>(static_cast<C>(pa[i]), static_cast<C>(pb[i])));
                      } else if (step[0] == 1) {
                          // Loading the repeated operand once keeps the loop free of a read that
                          // the compiler would have to assume may alias the output.
                          const C vb = static_cast<C>(*pb);
#pragma omp simd
                          for (std::int64_t i = 0; i < n; ++i) pr[i] = static_cast<R>(apply<Op, C>(static_cast<C>(pa[i]), vb));
                      } else if (step[1] == 1) {
                          const C va = static_cast<C>(*pa);
#pragma omp simd
                          for (std::int64_t i = 0; i < n; ++i) pr[i] = static_cast<R>(apply<Op, C>(va, static_cast<C>(pb[i])));
                      } else {
                          // Neither input moves within the run, so one evaluation fills all n
                          // outputs.
                          const R v = static_cast<R>(apply<Op, C>(static_cast<C>(*pa), static_cast<C>(*pb)));
                          for (std::int64_t i = 0; i < n; ++i) pr[i] = v;
                      }
                  });
}

// Plan settles the output shape and element type, and run then chooses the binaryRuns
// instantiation that fits the storage of both inputs. The operation is a template argument, so no
// per-element dispatch is left in the loops.
template <BinaryOp Op> class BinaryKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const ValueInfo& y = ctx.input("y");
        const Shape shape = ops::broadcastShapes(ctx, x.shape, y.shape);
        // If both operands are floating point, x decides: fp16 with fp32 gives fp16. An integer x
        // with an fp16 y gives fp16, and two integers give the type of x.
        DType type;
        if constexpr (isComparison(Op)) {
            type = DType::boolean;
        } else {
            // Mixed float and integer operands compute in float.
            type = isFloat(x.dtype) ? x.dtype : (isFloat(y.dtype) ? y.dtype : x.dtype);
        }
        ctx.output(0, type, shape);
    }

    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& y = ctx.in("y");
        const Tensor& out = ctx.out(0);
        // Selection goes by run-time storage and not by dtype, so fp16 and fp32 share a path, as
        // do the integer types and bool.
        const bool fx = x.storage() == Storage::f32, fy = y.storage() == Storage::f32;
        const int t = ctx.threads();
        // Here the result type is int32 even when the operands compare as float, because the
        // boolean output planned above lives in int32 storage.
        if constexpr (isComparison(Op)) {
            if (fx && fy) binaryRuns<Op, float, float, float, std::int32_t>(x, y, out, t);
            else if (fx) binaryRuns<Op, float, float, std::int32_t, std::int32_t>(x, y, out, t);
            else if (fy) binaryRuns<Op, float, std::int32_t, float, std::int32_t>(x, y, out, t);
            else binaryRuns<Op, std::int32_t, std::int32_t, std::int32_t, std::int32_t>(x, y, out, t);
        } else {
            // The result type follows the computing type: one float operand is enough to make both
            // float, which agrees with the dtype chosen in plan.
            if (fx && fy) binaryRuns<Op, float, float, float, float>(x, y, out, t);
            else if (fx) binaryRuns<Op, float, float, std::int32_t, float>(x, y, out, t);
            else if (fy) binaryRuns<Op, float, std::int32_t, float, float>(x, y, out, t);
            else binaryRuns<Op, std::int32_t, std::int32_t, std::int32_t, std::int32_t>(x, y, out, t);
        }
    }
};

// Picks each output element from a or b by the condition, with all three inputs broadcast against
// each other.
class SelectKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ValueInfo& c = ctx.input("cond");
        const ValueInfo& a = ctx.input("a");
        const ValueInfo& b = ctx.input("b");
        // Broadcasting takes two shapes at a time, so cond and a are combined first and the result
        // is then combined with b.
        const Shape shape = ops::broadcastShapes(ctx, ops::broadcastShapes(ctx, c.shape, a.shape), b.shape);
        // The test compares storage, not dtype, so an fp16 a with an fp32 b passes. That is enough
        // for the raw 32-bit copy in run, and the output takes the dtype of a.
        if (storageOf(a.dtype) != storageOf(b.dtype)) ctx.fail("a and b must have the same element type");
        ctx.output(0, a.dtype, shape);
    }
    void run(RunContext& ctx) const override {
        const Tensor& c = ctx.in("cond");
        const Tensor& a = ctx.in("a");
        const Tensor& b = ctx.in("b");
        const Tensor& out = ctx.out(0);
        const auto* pa = static_cast<const std::uint32_t*>(a.data);  // 32-bit elements copied bit for bit
        const auto* pb = static_cast<const std::uint32_t*>(b.data);
        auto* po = static_cast<std::uint32_t*>(out.data);
        // The condition may be held as float or int32, so its storage is looked up once, before
        // the loop.
        const bool floatCond = c.storage() == Storage::f32;
        forEachRun<3>(out.shape, {&c.shape, &a.shape, &b.shape}, ctx.threads(),
                      [&](std::int64_t o, const std::array<std::int64_t, 3>& in, std::int64_t n, const std::array<std::int64_t, 3>& step) {
                          for (std::int64_t i = 0; i < n; ++i) {
                              // Each input index is start plus i times its own step, so a step of
                              // 0 rereads the same element and no separate broadcast cases are
                              // needed.
                              const std::int64_t ci = in[0] + i * step[0];
                              // Any nonzero value selects a, including a NaN, which compares
                              // unequal to 0. Negative zero counts as false.
                              const bool pick = floatCond ? c.f32()[ci] != 0.0f : c.i32()[ci] != 0;
                              po[o + i] = pick ? pa[in[1] + i * step[1]] : pb[in[2] + i * step[2]];
                          }
                      });
    }
};

// Unlike in BinaryOp, the order has no meaning here: the code only tests for equality with single
// values.
enum class UnaryOp {
    abs, sign, exp, exp2, log, sqrt, rsqrt, inverse, square, ceil, floor, round,
    sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, atanh, erf, logicalNot,
};

// Op is a compile-time constant, so the switch reduces to one case per instantiation. Only log,
// rsqrt and inverse read eps.
template <UnaryOp Op> inline float unaryFloat(float v, float eps) {
    switch (Op) {
        case UnaryOp::abs: return std::fabs(v);
        // The two comparisons subtract as integers: -3 gives 0 - 1 = -1. For NaN both are false,
        // so the result is 0.
        case UnaryOp::sign: return static_cast<float>((v > 0.0f) - (v < 0.0f));
        case UnaryOp::exp: return std::exp(v);
        case UnaryOp::exp2: return std::exp2(v);
        // The offset keeps a zero input finite. The default becomes the smallest subnormal float,
        // about 1.4e-45, so log of 0 gives about -103.3 instead of minus infinity, as long as
        // subnormals are not flushed to zero.
        case UnaryOp::log: return std::log(v + eps);
        case UnaryOp::sqrt: return std::sqrt(v);
        // The offset goes inside the root: with the default 1e-12, an input of 0 gives 1 / 1e-6,
        // about 1000000.
        case UnaryOp::rsqrt: return 1.0f / std::sqrt(v + eps);
        // With the default of 1e-4, an input of 0 gives about 10000 instead of infinity.
        case UnaryOp::inverse: return 1.0f / (v + eps);
        case UnaryOp::square: return v * v;
        case UnaryOp::ceil: return std::ceil(v);
        case UnaryOp::floor: return std::floor(v);
        // Follows the current rounding mode, which by default sends halves to the even neighbour:
        // 2.5 becomes 2 and 3.5 becomes 4. std::round would give 3 for the first.
        case UnaryOp::round: return std::nearbyint(v);
        case UnaryOp::sin: return std::sin(v);
        case UnaryOp::cos: return std::cos(v);
        case UnaryOp::tan: return std::tan(v);
        case UnaryOp::asin: return std::asin(v);
        case UnaryOp::acos: return std::acos(v);
        case UnaryOp::atan: return std::atan(v);
        case UnaryOp::sinh: return std::sinh(v);
        case UnaryOp::cosh: return std::cosh(v);
        case UnaryOp::tanh: return std::tanh(v);
        case UnaryOp::atanh: return std::atanh(v);
        case UnaryOp::erf: return std::erf(v);
        case UnaryOp::logicalNot: return v == 0.0f ? 1.0f : 0.0f;
    }
    return v;
}

// Integer counterpart of unaryFloat for the operations that kIntegerOk admits. The default case
// exists because run instantiates this for every operation. It is not reached at run time for the
// others, since plan gives them a float output.
template <UnaryOp Op> inline std::int32_t unaryInt(std::int32_t v) {
    switch (Op) {
        case UnaryOp::abs: return v < 0 ? -v : v;
        case UnaryOp::sign: return (v > 0) - (v < 0);
        case UnaryOp::square: return v * v;
        case UnaryOp::logicalNot: return v == 0 ? 1 : 0;
        default: return v;
    }
}

/// Defaults of the `epsilon` parameter (iOS 15 definitions).
template <UnaryOp Op> constexpr double kDefaultEpsilon = Op == UnaryOp::log ? 1e-45 : Op == UnaryOp::rsqrt ? 1e-12 : 1e-4;

template <UnaryOp Op> class UnaryKernel final : public OpKernel {
public:
    // Operations whose result on an integer is again an integer. They keep the input's dtype,
    // while the rest turn integer input into fp32. An operation added here also needs a case in
    // unaryInt, or it would return its input unchanged.
    static constexpr bool kIntegerOk = Op == UnaryOp::abs || Op == UnaryOp::sign || Op == UnaryOp::square ||
                                       Op == UnaryOp::logicalNot;
    struct State final : StepState {
        // Stays 0 for operations that take no epsilon parameter.
        float epsilon = 0.0f;
    };

    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        DType type = x.dtype;
        if (!isFloat(type) && !kIntegerOk) type = DType::fp32;  // exp of an integer is a float
        ctx.output(0, type, x.shape);
        // Set for every operation, even those without an epsilon, because run reads the state
        // unconditionally.
        auto state = std::make_unique<State>();
        if constexpr (Op == UnaryOp::log || Op == UnaryOp::rsqrt || Op == UnaryOp::inverse) {
            state->epsilon = static_cast<float>(ctx.floatParam("epsilon", kDefaultEpsilon<Op>));
        }
        ctx.setState(std::move(state));
    }

    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const float eps = ctx.stateAs<State>().epsilon;
        const std::int64_t n = x.count();
        // An int32 output implies an integer input, since plan keeps a float input float. That
        // makes reading x as int32 valid here.
        if (out.storage() == Storage::i32) {
            const std::int32_t* in = x.i32();
            std::int32_t* o = out.i32();
            for (std::int64_t i = 0; i < n; ++i) o[i] = unaryInt<Op>(in[i]);
            return;
        }
        float* o = out.f32();
        // Integer input to a float operation, such as exp: each element is converted before the
        // call.
        if (x.storage() == Storage::i32) {
            for (std::int64_t i = 0; i < n; ++i) o[i] = unaryFloat<Op>(static_cast<float>(x.i32()[i]), eps);
            return;
        }
        const float* in = x.f32();
        if constexpr (Op == UnaryOp::exp || Op == UnaryOp::tanh) {
            // The vmath calls take one pointer and work in place, so the input is first copied to
            // the output. When both already share a buffer the copy is skipped, as memcpy must not
            // be given overlapping ranges.
            if (o != in) std::memcpy(o, in, static_cast<std::size_t>(n) * sizeof(float));
            ops::parallelFor(n, n * 8, ctx.threads(), [&](std::int64_t b, std::int64_t e) {
                if constexpr (Op == UnaryOp::exp) vmath::exp(o + b, e - b);
                else vmath::tanh(o + b, e - b);
            });
            return;
        }
        // Each worker handles the half-open range from b to e and writes only those elements, so
        // no locking is needed.
        ops::parallelFor(n, n * 8, ctx.threads(), [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) o[i] = unaryFloat<Op>(in[i], eps);
        });
    }
};

// Limits each element to the range from alpha to beta, both read as parameters at plan time and
// kept in the state for run.
class ClipKernel final : public OpKernel {
public:
    struct State final : StepState {
        float lo = 0.0f, hi = 0.0f;
    };
    void plan(PlanContext& ctx) const override {
        ops::sameAsInput(ctx, "x");
        auto s = std::make_unique<State>();
        // Unlike epsilon, neither bound is given a default here.
        s->lo = static_cast<float>(ctx.floatParam("alpha"));
        s->hi = static_cast<float>(ctx.floatParam("beta"));
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        const State& s = ctx.stateAs<State>();
        for (std::int64_t i = 0; i < x.count(); ++i) {
            const float v = ops::valueAs<float>(x, i);
            // The lower bound is applied first, so hi wins if the bounds cross: with lo 5 and hi
            // 2, everything becomes 2. A NaN input passes through, because both comparisons with
            // it are false and each call then returns its first argument. For integer tensors the
            // result is truncated on storing, so 7 with a hi of 4.5 becomes 4.
            const float c = std::min(std::max(v, s.lo), s.hi);
            if (out.storage() == Storage::f32) out.f32()[i] = c;
            else out.i32()[i] = static_cast<std::int32_t>(c);
        }
    }
};

// Applies a lower bound only. The bound is an input tensor and not a parameter, so it is read
// during run and no state is needed.
class ThresholdKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override { ops::sameAsInput(ctx, "x"); }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& alpha = ctx.in("alpha");
        // Only element 0 of alpha is used, for the whole tensor. Reading it through valueAs lets
        // the bound have a different storage from x.
        const float a = ops::valueAs<float>(alpha, 0);
        const Tensor& out = ctx.out(0);
        for (std::int64_t i = 0; i < x.count(); ++i) {
            // The element must be the first argument: std::max returns that one when a comparison
            // with NaN is false, so NaN stays NaN.
            const float v = std::max(ops::valueAs<float>(x, i), a);
            if (out.storage() == Storage::f32) out.f32()[i] = v;
            else out.i32()[i] = static_cast<std::int32_t>(v);
        }
    }
};

// Converts by truncating toward zero and then saturating to the range of the target. For uint8,
// 300.7 gives 255 and -1.9 gives 0, while int8 turns -1.9 into -1. Infinities end at the matching
// limit.
std::int32_t toInt(float v, DType target) {
    // NaN has to be handled before the clamp, which cannot bring it into range, and converting it
    // to an integer is undefined.
    if (std::isnan(v)) return 0;
    // The work is done in double because float cannot hold the int32 maximum: 2147483647 would
    // round up to 2147483648, and the final conversion would overflow.
    const double t = std::trunc(static_cast<double>(v));
    // Targets other than the four narrow types use the full int32 range, which is what the storage
    // can hold.
    const double lo = target == DType::int8 ? -128.0 : target == DType::uint8 ? 0.0 : target == DType::int16 ? -32768.0
                    : target == DType::uint16 ? 0.0 : static_cast<double>(std::numeric_limits<std::int32_t>::min());
    const double hi = target == DType::int8 ? 127.0 : target == DType::uint8 ? 255.0 : target == DType::int16 ? 32767.0
                    : target == DType::uint16 ? 65535.0 : static_cast<double>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::clamp(t, lo, hi));
}

// A cast ends in one of three ways: fold retypes a constant, plan aliases the input when no value
// has to change, or run converts element by element. Whether a state was set tells run which of
// the last two plan chose.
class CastKernel final : public OpKernel {
public:
    struct State final : StepState {
        DType target = DType::fp32;
    };
    void plan(PlanContext& ctx) const override {
        const ValueInfo& x = ctx.input("x");
        const DType target = ops::dtypeParam(ctx, "dtype");
        if (target == DType::string) ctx.fail("cannot cast to string");
        // Float to float is an alias in either direction, and so is an integer cast that does not
        // reduce the width, such as int8 to int32. Int32 to int8 must run because values may need
        // saturating, and a boolean target always runs so that the result is strictly 0 or 1.
        if (storageOf(target) == storageOf(x.dtype) && target != DType::boolean && isFloat(target) == isFloat(x.dtype) &&
            (isFloat(target) || dtypeBits(target) >= dtypeBits(x.dtype))) {
            // Same run-time storage and no narrowing to apply: the input as it is.
            ctx.aliasOutput(0, "x", target, x.shape);
            // Leaving without setting a state is the signal that run checks for.
            return;
        }
        ctx.output(0, target, x.shape);
        auto s = std::make_unique<State>();
        s->target = target;
        ctx.setState(std::move(s));
    }
    void run(RunContext& ctx) const override {
        const Tensor& x = ctx.in("x");
        const Tensor& out = ctx.out(0);
        // This has to come before stateAs, which needs a state to read.
        if (ctx.state() == nullptr) return;  // an alias
        const DType target = ctx.stateAs<State>().target;
        const std::int64_t n = x.count();
        // Tested separately from the integer targets because toInt would truncate 0.25 to 0,
        // whereas any nonzero value must become 1. NaN becomes 1 too.
        if (target == DType::boolean) {
            for (std::int64_t i = 0; i < n; ++i) out.i32()[i] = ops::valueAs<float>(x, i) != 0.0f ? 1 : 0;
        } else if (isFloat(target)) {
            // Only non-float inputs get here, since plan aliases float to float.
            for (std::int64_t i = 0; i < n; ++i) out.f32()[i] = ops::valueAs<float>(x, i);
        } else if (x.storage() == Storage::f32) {
            for (std::int64_t i = 0; i < n; ++i) out.i32()[i] = toInt(x.f32()[i], target);
        } else {
            // Integer to integer reaches this point only when narrowing, and it saturates instead
            // of wrapping: 300 cast to int8 gives 127, and -5 cast to uint8 gives 0.
            for (std::int64_t i = 0; i < n; ++i) out.i32()[i] = toInt(static_cast<float>(x.i32()[i]), target);
        }
    }
    // Returns the replacement constant for the single output, or an empty list when the cast is
    // not folded and is left to plan and run.
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        // A float weight cast to another float type stays what it is (compressed
        // weights stay compressed for the kernels that read them).
        const ConstPtr x = ctx.constant("x", 0);
        // The null test must stay first, as the other two dereference x.
        if (!x || x->isString() || !isFloat(x->dtype())) return {};
        const DType target = ops::dtypeParam(ctx, "dtype");
        if (!isFloat(target)) return {};
        return {x->retyped(target)};
    }
};

// Ties a registry name to one instantiation of the kernel template. Nothing checks that the name
// and the enum value agree, so they have to be kept in step by hand.
template <BinaryOp Op> void addBinary(KernelRegistry& r, const char* name) { r.add(name, simpleKernel<BinaryKernel<Op>>()); }
template <UnaryOp Op> void addUnary(KernelRegistry& r, const char* name) { r.add(name, simpleKernel<UnaryKernel<Op>>()); }

}  // namespace

// The one function here with external linkage: everything else sits in the unnamed namespace and
// is reached only through the kernels added to the registry. A new binary or unary operation needs
// its enum value, its case in apply or unaryFloat, and a line here.
void registerElementwiseOps(KernelRegistry& r) {
    addBinary<BinaryOp::add>(r, "add");
    addBinary<BinaryOp::sub>(r, "sub");
    addBinary<BinaryOp::mul>(r, "mul");
    addBinary<BinaryOp::realDiv>(r, "real_div");
    addBinary<BinaryOp::floorDiv>(r, "floor_div");
    addBinary<BinaryOp::mod>(r, "mod");
    addBinary<BinaryOp::pow>(r, "pow");
    addBinary<BinaryOp::maximum>(r, "maximum");
    addBinary<BinaryOp::minimum>(r, "minimum");
    addBinary<BinaryOp::equal>(r, "equal");
    addBinary<BinaryOp::notEqual>(r, "not_equal");
    addBinary<BinaryOp::less>(r, "less");
    addBinary<BinaryOp::lessEqual>(r, "less_equal");
    addBinary<BinaryOp::greater>(r, "greater");
    addBinary<BinaryOp::greaterEqual>(r, "greater_equal");
    addBinary<BinaryOp::logicalAnd>(r, "logical_and");
    addBinary<BinaryOp::logicalOr>(r, "logical_or");
    addBinary<BinaryOp::logicalXor>(r, "logical_xor");
    addUnary<UnaryOp::abs>(r, "abs");
    addUnary<UnaryOp::sign>(r, "sign");
    addUnary<UnaryOp::exp>(r, "exp");
    addUnary<UnaryOp::exp2>(r, "exp2");
    addUnary<UnaryOp::log>(r, "log");
    addUnary<UnaryOp::sqrt>(r, "sqrt");
    addUnary<UnaryOp::rsqrt>(r, "rsqrt");
    addUnary<UnaryOp::inverse>(r, "inverse");
    addUnary<UnaryOp::square>(r, "square");
    addUnary<UnaryOp::ceil>(r, "ceil");
    addUnary<UnaryOp::floor>(r, "floor");
    addUnary<UnaryOp::round>(r, "round");
    addUnary<UnaryOp::sin>(r, "sin");
    addUnary<UnaryOp::cos>(r, "cos");
    addUnary<UnaryOp::tan>(r, "tan");
    addUnary<UnaryOp::asin>(r, "asin");
    addUnary<UnaryOp::acos>(r, "acos");
    addUnary<UnaryOp::atan>(r, "atan");
    addUnary<UnaryOp::sinh>(r, "sinh");
    addUnary<UnaryOp::cosh>(r, "cosh");
    addUnary<UnaryOp::tanh>(r, "tanh");
    addUnary<UnaryOp::atanh>(r, "atanh");
    addUnary<UnaryOp::erf>(r, "erf");
    addUnary<UnaryOp::logicalNot>(r, "logical_not");
    // These four have their own kernel classes, because their inputs, parameters or type rules do
    // not fit the two templates.
    r.add("select", simpleKernel<SelectKernel>());
    r.add("clip", simpleKernel<ClipKernel>());
    r.add("threshold", simpleKernel<ThresholdKernel>());
    r.add("cast", simpleKernel<CastKernel>());
}

}  // namespace tessarine::ml::mil
