/*
 * Turns one parsed function into a runnable graph in a single forward pass. Function inputs enter
 * the name table first, then the operations in program order, so a name resolves only to a value
 * defined before it. Each operation gets its arguments bound, literals loaded, a kernel made, and
 * is then folded at once if its inputs allow, which lets later operations fold in turn. Value
 * indices tie everything together: the graph's values and the builder's working infos grow in
 * step. Kernel problems arrive as OpError and leave as load errors carrying the operation's place.
 * Constants nobody will read are dropped last.
 */
#include "runtime/mil/GraphBuilder.h"

#include <limits>
#include <map>
#include <unordered_map>

#include "runtime/ModelError.h"
#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/mil/KernelContexts.h"

namespace tessarine::ml::mil {

namespace fs = std::filesystem;

namespace {

std::string at(SourceLocation l) { return "line " + std::to_string(l.line) + ", column " + std::to_string(l.column); }

/// Weight files by path, opened on first reference.
class BlobFiles {
public:
    BlobFiles(fs::path directory, fs::path milFile) : directory_(std::move(directory)), milFile_(std::move(milFile)) {}

    // The cache key is the path text as the program spells it, so many literals naming one file
    // share a single BlobFile. The location serves only the error messages of resolve, and a file
    // that fails to resolve or open leaves no entry behind.
    std::shared_ptr<const BlobFile> get(const std::string& path, SourceLocation location) {
        auto it = files_.find(path);
        if (it != files_.end()) return it->second;
        const fs::path file = resolve(path, location);
        auto opened = BlobFile::open(file);
        files_.emplace(path, opened);
        return opened;
    }

    void releasePages() const {
        for (const auto& [path, file] : files_) file->releasePages();
    }

private:
    /// "@model_path/weights/weight.bin" -> <directory>/weights/weight.bin. Only
    /// paths inside the model directory are followed.
    fs::path resolve(const std::string& path, SourceLocation location) const {
        static constexpr std::string_view kPrefix = "@model_path/";
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        if (path.rfind(kPrefix, 0) != 0) {
            throw ModelError::loadFailed(milFile_, at(location) + ": weight file path '" + path +
                                                       "' does not start with @model_path/");
        }
        // Normalising first folds inner ".." steps away, so one left at the front is a real
        // escape: "a/../w.bin" becomes "w.bin" and is accepted, while "a/../../w.bin" becomes
        // "../w.bin" and is refused. The work is purely on the text; the file system is not
        // consulted.
        const fs::path relative = fs::path(path.substr(kPrefix.size())).lexically_normal();
        // An absolute remainder, as from "@model_path//w.bin", must be refused because joining an
        // absolute path with operator/ would discard the directory altogether. An empty remainder
        // names no file.
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
            throw ModelError::loadFailed(milFile_, at(location) + ": weight file path '" + path +
                                                       "' leads outside the model directory");
        }
        return directory_ / relative;
    }

    fs::path directory_, milFile_;
    std::map<std::string, std::shared_ptr<const BlobFile>> files_;
};

// Holds the working state for building one graph. It is good for a single build, since finishing
// clears the infos that all the steps rely on.
class Builder {
public:
    Builder(std::shared_ptr<const Program> program, const Function& function, fs::path directory, fs::path milFile,
            const ModelConfiguration& configuration)
        : graph_(std::make_shared<Graph>()),
          blobs_(directory, milFile),
          milFile_(std::move(milFile)),
          configuration_(configuration),
          threads_(dnnl_rt::resolveThreadCount(configuration.threadCount)) {
        graph_->program = std::move(program);
        // A plain pointer, as are the operation pointers in the nodes: the function has to stay
        // alive as long as the graph, which the shared program above ensures when the function
        // belongs to it.
        graph_->function = &function;
    }

    // The order matters: inputs must be in scope before the body, the returned names can be looked
    // up only after it, and constants can be released only once the graph outputs are known,
    // because those count as readers.
    std::shared_ptr<Graph> build() {
        const Function& f = *graph_->function;
        for (const NamedType& input : f.inputs) {
            checkTensorType(input.type, input.location, "function input '" + input.name + "'");
            const int id = addValue(input.name, input.type, input.location);
            // Taken before the push below, so the size is the position this input is about to get:
            // 0 for the first, 1 for the second.
            graph_->values[static_cast<std::size_t>(id)].functionInput = static_cast<int>(graph_->inputs.size());
            graph_->inputs.push_back(id);
        }
        for (const Operation& op : f.body.operations) addNode(op);
        for (const std::string& name : f.body.outputs) {
            auto it = scope_.find(name);
            if (it == scope_.end()) {
                throw ModelError::loadFailed(milFile_, at(f.body.outputsLocation) + ": the function returns '" + name +
                                                           "', which is not defined");
            }
            graph_->outputs.push_back(it->second);
        }
        releaseUnusedConstants();
        blobs_.releasePages();
        return graph_;
    }

private:
    [[noreturn]] void fail(SourceLocation location, const std::string& problem) const {
        throw ModelError::loadFailed(milFile_, at(location) + ": " + problem);
    }

    // Run on each function input, literal and operation output before its value is added, so the
    // rank limit is already met when addValue copies the dimensions.
    void checkTensorType(const ValueType& type, SourceLocation location, const std::string& what) const {
        if (!type.isTensor()) fail(location, what + " has type " + type.toString() + "; only tensors are supported");
        if (type.rank() > kMaxRank) fail(location, what + " has rank " + std::to_string(type.rank()) + ", more than the supported " + std::to_string(kMaxRank));
    }

    // Appends to the graph's values and to infos_ together, so one index serves both; adding to
    // one alone would shift every later lookup. An empty name marks a literal, which is reachable
    // only by its index and can't clash with another.
    int addValue(const std::string& name, const ValueType& type, SourceLocation location) {
        if (!name.empty() && scope_.count(name) != 0) fail(location, "'" + name + "' is defined twice");
        GraphValue v;
        v.name = name;
        v.declared = type;
        graph_->values.push_back(std::move(v));
        const int id = static_cast<int>(graph_->values.size() - 1);
        if (!name.empty()) scope_[name] = id;
        infos_.emplace_back();
        ValueInfo& info = infos_.back();
        info.dtype = type.dtype;
        // The declared sizes are the first estimate of the shape. A dimension whose size is
        // negative counts as unknown when folding is decided.
        if (type.isTensor() && type.rank() <= kMaxRank) {
            for (const Dim& d : type.dims) info.shape.push(d.size);
        }
        return id;
    }

    int addConstant(ConstPtr value, const ValueType& type) {
        const int id = addValue({}, type, {});
        setConstant(id, std::move(value));
        return id;
    }

    // Replaces the declared dtype and shape in the info with those the constant really has, so
    // later kernels see exact sizes where the program left a dimension open. The declared type in
    // the graph value stays as written. The info takes its copy of the pointer first, because the
    // last line moves it away.
    void setConstant(int id, ConstPtr value) {
        infos_[static_cast<std::size_t>(id)].dtype = value->dtype();
        infos_[static_cast<std::size_t>(id)].shape = value->shape();
        infos_[static_cast<std::size_t>(id)].constant = value;
        graph_->values[static_cast<std::size_t>(id)].constant = std::move(value);
    }

    // Picks the source of the elements in a fixed order: weight file, strings, floats, integers.
    // Ending in fail, which doesn't return, is what lets the function finish without a return
    // value.
    ConstPtr literalValue(const Literal& lit) {
        checkTensorType(lit.type, lit.location, "a literal");
        if (!lit.type.isStatic()) fail(lit.location, "a literal needs a fixed shape, not " + lit.type.toString());
        const std::vector<std::int64_t> dims = lit.type.shape();
        const Shape shape{std::span<const std::int64_t>(dims)};
        const std::int64_t count = lit.type.elementCount();
        // A negative count signals a size that can't be represented. It must be caught before the
        // cast to unsigned below, which would turn it into a huge element count.
        if (count < 0) fail(lit.location, "a literal of type " + lit.type.toString() + " is too large");
        if (lit.blob) {
            if (lit.type.dtype == DType::string || lit.type.dtype == DType::boolean) {
                fail(lit.location, "the weight file holds no " + std::string(dtypeName(lit.type.dtype)) + " tensors");
            }
            std::shared_ptr<const BlobFile> file = blobs_.get(lit.blob->path, lit.location);
            const BlobData data = file->read(lit.blob->offset, lit.type.dtype, static_cast<std::uint64_t>(count));
            return std::make_shared<const ConstValue>(shape, data, file);
        }
        if (const auto* strings = lit.strings()) return std::make_shared<const ConstValue>(shape, *strings);
        if (const auto* floats = lit.floats()) {
            std::vector<float> values(floats->size());
            // Elements are narrowed to float whatever the declared dtype; that dtype is handed
            // over separately below.
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((*floats)[i]);
            return ConstValue::floats(lit.type.dtype, shape, std::move(values));
        }
        if (const auto* ints = lit.integers()) {
            std::vector<std::int32_t> values(ints->size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                const std::int64_t v = (*ints)[i];
                // The bounds themselves are in range: -2147483648 passes unchanged, while
                // 2147483648 becomes 2147483647.
                if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
                    // 64-bit integers beyond 32 bits have no run-time form; they only
                    // occur as sizes and offsets, which are clamped.
                    values[i] = v < 0 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
                } else {
                    values[i] = static_cast<std::int32_t>(v);
                }
            }
            return ConstValue::ints(lit.type.dtype, shape, std::move(values));
        }
        fail(lit.location, "a literal of type " + lit.type.toString() + " has no elements");
    }

    // Arguments are resolved before the outputs are added, so an operation can't read its own
    // result. The node must be complete, with its outputs and absorbed flags in place, before the
    // kernel factory runs, since the factory queries it and may set those flags.
    void addNode(const Operation& op) {
        if (!op.blocks.empty()) {
            fail(op.location, "operation '" + op.type + "' has nested blocks; control flow is not supported by this runtime");
        }
        // Looked up before any argument is loaded, so an unsupported operation is reported without
        // its weights being read.
        const KernelFactory* factory = KernelRegistry::shared().find(op.type);
        if (factory == nullptr) fail(op.location, "operation '" + op.type + "' is not supported by this runtime");

        GraphNode node;
        node.op = &op;
        for (const auto& [name, argument] : op.inputs) {
            std::vector<int> values;
            for (const Binding& b : argument.bindings) {
                if (b.isName()) {
                    auto it = scope_.find(b.name);
                    if (it == scope_.end()) fail(b.location, "'" + b.name + "' is not defined");
                    values.push_back(it->second);
                } else {
                    // A literal written in place becomes an unnamed value, so kernels see one list
                    // of value indices however an argument was given.
                    values.push_back(addConstant(literalValue(*b.value), b.value->type));
                }
            }
            node.params.push_back(name);
            node.arguments.push_back(std::move(values));
        }
        // Attributes become parameters holding one constant each, so a kernel reads them the same
        // way as inputs. The operation's own "name" is left out because it only labels the
        // operation.
        for (const auto& [name, value] : op.attributes) {
            if (name == "name") continue;
            if (node.param(name) >= 0) fail(value.location, "'" + name + "' is given both as an argument and an attribute");
            node.params.push_back(name);
            node.arguments.push_back({addConstant(literalValue(value), value.type)});
        }
        node.absorbed.assign(node.params.size(), false);
        for (const NamedType& out : op.outputs) {
            checkTensorType(out.type, out.location, "output '" + out.name + "'");
            node.outputs.push_back(addValue(out.name, out.type, out.location));
        }

        graph_->nodes.push_back(std::move(node));
        // The load context keeps this reference, so the node has to be in its final place first.
        // It stays valid to the end of this method because nothing else is appended to the nodes
        // meanwhile.
        GraphNode& placed = graph_->nodes.back();
        LoadContextImpl load(*this, placed);
        try {
            placed.kernel = (*factory)(load);
        } catch (const OpError& e) {
            throw ModelError::loadFailed(milFile_, describeOperation(op) + ": " + e.what());
        }
        // A kernel takes an absorbed input over at load and folding doesn't pass it to a run, so a
        // value known only at run time would be lost. The check follows the factory because that
        // is where absorb is called.
        for (std::size_t p = 0; p < placed.params.size(); ++p) {
            for (int v : placed.arguments[p]) {
                if (!placed.absorbed[p]) continue;
                if (!infos_[static_cast<std::size_t>(v)].constant) {
                    fail(op.location, "input '" + placed.params[p] + "' of '" + op.type + "' must be a constant");
                }
            }
        }
        foldIfConstant(placed);
    }

    // Folds the node if each argument is constant or, for a kernel that folds from shapes, has a
    // fully known shape. Otherwise it returns without changing anything. An operation without
    // arguments passes the test trivially and is folded.
    void foldIfConstant(GraphNode& node) {
        const bool fromShapes = node.kernel->foldsFromShapes();
        for (std::size_t p = 0; p < node.params.size(); ++p) {
            for (int v : node.arguments[p]) {
                const ValueInfo& info = infos_[static_cast<std::size_t>(v)];
                if (info.constant) continue;
                // The ranks are compared first because the loop visits only the dimensions the
                // info holds; a missing one would otherwise go unnoticed. With sizes 2 and 80 the
                // shape is known, with -1 and 80 it is not.
                bool shapeKnown = fromShapes && info.shape.rank() == graph_->values[static_cast<std::size_t>(v)].declared.rank();
                for (std::size_t k = 0; shapeKnown && k < info.shape.rank(); ++k) shapeKnown = info.shape[k] >= 0;
                if (!shapeKnown) return;
            }
        }
        try {
            NodePlanContext plan(node, infos_, threads_);
            std::vector<ConstPtr> outputs = node.kernel->fold(plan);
            // An empty result means the kernel has no direct way to fold, so it is planned and run
            // once here instead.
            if (outputs.empty()) {
                node.kernel->plan(plan);
                if (!plan.complete()) throw OpError("the kernel did not declare every output");
                outputs = foldByRunning(node, plan, infos_, threads_);
            }
            if (outputs.size() != node.outputs.size()) throw OpError("the kernel made a different number of outputs");
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                checkDeclared(node, i, outputs[i]->dtype(), outputs[i]->shape());
                // From here on the outputs count as constants, which is how folding spreads down a
                // chain of operations.
                setConstant(node.outputs[i], outputs[i]);
            }
            node.folded = true;
        } catch (const OpError& e) {
            throw ModelError::loadFailed(milFile_, describeOperation(*node.op) + ": " + e.what());
        }
    }

    // Compares a folded output with its declaration. An open dimension takes any size: with a
    // declared second size of 80 and the first open, 3 by 80 passes and 3 by 81 is refused. A rank
    // mismatch stops the loop before it can index past the declared dimensions. Dtypes need only
    // share a storage form, and strings are exempt.
    void checkDeclared(const GraphNode& node, std::size_t i, DType dtype, const Shape& shape) const {
        const ValueType& declared = node.op->outputs[i].type;
        bool ok = declared.rank() == shape.rank();
        for (std::size_t k = 0; ok && k < shape.rank(); ++k) ok = !declared.dims[k].known() || declared.dims[k].size == shape[k];
        if (!ok) throw OpError("makes " + shape.toString() + " for output '" + node.op->outputs[i].name + "', the program declares " + declared.toString());
        if (storageOf(declared.dtype) != storageOf(dtype) && declared.dtype != DType::string && dtype != DType::string) {
            throw OpError("makes " + std::string(dtypeName(dtype)) + " for output '" + node.op->outputs[i].name +
                          "', the program declares " + declared.toString());
        }
    }

    /// Constants that no running operation reads (their consumers folded or took
    /// them over) are dropped, so packed weights are not kept twice.
    void releaseUnusedConstants() {
        // Indexed by value. The graph's outputs are marked first, because a returned constant is
        // needed even if no node reads it.
        std::vector<bool> needed(graph_->values.size(), false);
        for (int v : graph_->outputs) needed[static_cast<std::size_t>(v)] = true;
        for (const GraphNode& node : graph_->nodes) {
            if (node.folded) continue;
            for (std::size_t p = 0; p < node.params.size(); ++p) {
                if (node.absorbed[p]) continue;
                for (int v : node.arguments[p]) needed[static_cast<std::size_t>(v)] = true;
            }
        }
        for (std::size_t v = 0; v < graph_->values.size(); ++v) {
            // Only the constant goes; the value keeps its slot, since nodes and graph outputs
            // refer to values by index.
            if (!needed[v]) graph_->values[v].constant.reset();
        }
        // The infos hold a second reference to the constants, so the memory can't be freed until
        // they go too.
        infos_.clear();
    }

    // What a kernel factory sees of its node while loading. Problems are thrown as OpError without
    // a place, which addNode then adds.
    class LoadContextImpl final : public LoadContext {
    public:
        LoadContextImpl(Builder& builder, GraphNode& node) : builder_(builder), node_(node) {}
        std::size_t count(std::string_view name) const override {
            const int p = node_.param(name);
            return p < 0 ? 0 : node_.arguments[static_cast<std::size_t>(p)].size();
        }
        // Null covers both a missing input and one whose value isn't known yet, so a factory that
        // must tell them apart has to ask count as well.
        ConstPtr constant(std::string_view name, std::size_t index) const override {
            const int v = value(name, index);
            return v < 0 ? nullptr : builder_.infos_[static_cast<std::size_t>(v)].constant;
        }
        [[noreturn]] void fail(const std::string& problem) const override { throw OpError(problem); }
        const Operation& operation() const override { return *node_.op; }
        const ModelConfiguration& configuration() const override { return builder_.configuration_; }
        const ValueType& declaredInput(std::string_view name, std::size_t index) const override {
            const int v = value(name, index);
            if (v < 0) fail("input '" + std::string(name) + "' is missing");
            return builder_.graph_->values[static_cast<std::size_t>(v)].declared;
        }
        const ValueType& declaredOutput(std::size_t index) const override { return node_.op->outputs.at(index).type; }
        std::size_t outputCount() const override { return node_.outputs.size(); }
        // Sets a flag for the whole parameter, including all its values if it has several. A name
        // the node lacks is ignored, so optional inputs need no test first.
        void absorb(std::string_view name) override {
            const int p = node_.param(name);
            if (p >= 0) node_.absorbed[static_cast<std::size_t>(p)] = true;
        }

    private:
        int value(std::string_view name, std::size_t index) const {
            const int p = node_.param(name);
            if (p < 0) return -1;
            const auto& values = node_.arguments[static_cast<std::size_t>(p)];
            return index < values.size() ? values[index] : -1;
        }
        Builder& builder_;
        GraphNode& node_;
    };

    std::shared_ptr<Graph> graph_;
    // Must stay declared before milFile_: members are initialised in declaration order, and this
    // one copies the constructor's milFile argument before milFile_ moves it away.
    BlobFiles blobs_;
    fs::path milFile_;
    ModelConfiguration configuration_;
    int threads_;
    // Names to value indices. One flat table is enough because operations with nested blocks are
    // refused.
    std::unordered_map<std::string, int> scope_;
    // Parallel to the graph's values: what is known so far of each value's dtype, shape and
    // constant.
    std::vector<ValueInfo> infos_;
};

}  // namespace

std::shared_ptr<Graph> buildGraph(std::shared_ptr<const Program> program, const Function& function,
                                  const fs::path& directory, const fs::path& milFile,
                                  const ModelConfiguration& configuration) {
    return Builder(std::move(program), function, directory, milFile, configuration).build();
}

}  // namespace tessarine::ml::mil
