/*
 * Keeps a pipeline library in memory, runs the lib commands against it and writes it back to its
 * file on request. Opening reads the file's bytes into a key-value store, migrates and loads them
 * there, and hands the result to an editor; edits then change the editor alone. Saving goes the
 * other way, from the editor through the store to the file. The running pipeline's helper
 * revision, read before and after an edit, tells the caller whether the edit touched what is
 * running.
 */
#include "app/runner_library.h"

#include <cstdio>
#include <fstream>

#include "app/runner_control.h"
#include "library/stenvo_naming_migration.h"
#include "model/filter_catalog.h"

namespace vl::app {

namespace {

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    // One byte past the library's limit is enough for the load to refuse it as too large.
    text.resize(PipelineLibrary::kMaximumEncodedBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer stops the read early and puts the stream in a failed state,
    // which is expected here. gcount still gives the bytes that arrived, so a 10-byte file ends as
    // a 10-byte string and an empty one as an empty string, not as none.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Writes the bytes to a new file beside `path` and renames it over `path`.
bool replaceFile(const std::string& path, const platform::Bytes& bytes) {
    // The temporary file sits in the same directory, so the rename does not have to cross file
    // systems, and a failure before it leaves the old contents of `path` as they were.
    const std::string temporary = path + ".saving";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Buffered bytes may fail to reach the file only now, so the flush is checked before the
        // rename; the end of the scope then closes the stream.
        if (!out.flush()) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::string revisionText(std::optional<std::uint64_t> r) { return r ? std::to_string(*r) : std::string("none"); }

}  // namespace

RunnerLibrary::RunnerLibrary(std::string path, PipelineLibrary library)
    : path_(std::move(path)), editor_(std::move(library)) {
    // Tracking has to be on before the first edit, because run() compares helper revisions to
    // detect a change to the running pipeline.
    editor_.enableHelperRevisionTracking();
}

std::unique_ptr<RunnerLibrary> RunnerLibrary::open(const std::string& path, std::string* why) {
    const auto text = readFile(path);
    if (!text) {
        *why = "The library file " + path + " could not be read.";
        return nullptr;
    }
    platform::InMemoryKeyValueStore store;
    store.write(PipelineLibrary::kStoreKey, platform::StoredValue::data(platform::Bytes(text->begin(), text->end())));
    std::optional<PipelineLibrary> library;
    try {
        // The migration works on the store in place, so it has to run before the load reads the
        // same store.
        StenvoNamingMigration::apply(store);
        library = PipelineLibrary::load(store);
    } catch (const StenvoNamingMigration::Failure& f) {
        *why = std::string("The library could not be migrated: ") + f.description();
        return nullptr;
    } catch (const PipelineEditError& e) {
        *why = e.localizedDescription();
        return nullptr;
    } catch (const std::exception& e) {
        *why = "The library file is not a readable pipeline library: " + std::string(e.what());
        return nullptr;
    }
    if (!library) {
        *why = "The library file holds no pipeline library.";
        return nullptr;
    }
    // The constructor is private, which rules out make_unique; the pointer takes ownership at
    // once.
    std::unique_ptr<RunnerLibrary> out(new RunnerLibrary(path, std::move(*library)));
    // The store keeps what the load read (after the migration), as the app's does.
    for (const char* key : {PipelineLibrary::kStoreKey, StenvoNamingMigration::marker})
        if (auto v = store.read(key)) out->store_.write(key, *v);
    return out;
}

std::optional<Uuid> RunnerLibrary::choose(const std::optional<std::string>& name, std::string* why) const {
    const PipelineLibrary library = editor_.library();
    const PipelineDocument* doc = nullptr;
    for (const PipelineDocument& d : library.pipelines) {
        // A given name has to match exactly and does not fall back to another pipeline; among
        // duplicates the first wins. Without a name the selected id is looked for, and an id that
        // matches nothing leads to the first pipeline below.
        if (name ? d.name == *name : d.id == library.selectedPipelineID) {
            doc = &d;
            break;
        }
    }
    if (doc == nullptr && !name && !library.pipelines.empty()) doc = &library.pipelines.front();
    if (doc == nullptr) {
        *why = name ? "The library has no pipeline named \"" + *name + "\"." : std::string("The library has no pipeline.");
        return std::nullopt;
    }
    // `doc` points into the local copy of the library, so only the id leaves, by value.
    return doc->id;
}

RunnerLibrary::Outcome RunnerLibrary::run(const RunnerCommand& c, const Uuid& running) {
    // Read before the command, for the comparison at the end. Refusals and lib save return early
    // and report the running pipeline as unchanged.
    const auto before = editor_.helperRevision(running);
    Outcome o;
    try {
        switch (c.kind) {
            case RunnerCommandKind::libSelect: {
                std::string why;
                const auto id = choose(c.name, &why);
                if (!id) return {"refused: " + why, false};
                editor_.select(*id);
                o.text = "editing \"" + c.name + "\".";
                break;
            }
            case RunnerCommandKind::libFilterAdd: {
                std::optional<std::int32_t> type;
                for (const FilterDefinition& d : FilterCatalogAdapter::definitions())
                    if (d.identifier == c.name) type = d.id;
                if (!type) return {"refused: there is no filter kind \"" + c.name + "\".", false};
                editor_.addFilter(*type);
                o.text = "added a " + c.name + " filter to \"" + editor_.selected()->name + "\".";
                break;
            }
            case RunnerCommandKind::libParam: {
                const auto selected = editor_.selected();
                if (!selected) return {"refused: the library has no pipeline.", false};
                std::string why;
                const auto node = findRunnerNode(selected->filters, c.node, &why);
                if (!node) return {"refused: " + why + ".", false};
                editor_.updateParameter(node->id, c.key, c.value);
                o.text = "set " + c.key + " of \"" + selected->name + "\".";
                break;
            }
            case RunnerCommandKind::libSave: {
                const PipelineLibrary library = editor_.library();
                // The store is filled first and the file gets the store's bytes, under the same
                // key that open() loads from. When the store yields no bytes, the file is not
                // touched.
                library.save(store_);
                const auto bytes = store_.readData(PipelineLibrary::kStoreKey);
                if (!bytes || !replaceFile(path_, *bytes)) return {"refused: the library file could not be written.", false};
                const auto back = readFile(path_);
                platform::Bytes saved;
                if (back) saved.assign(back->begin(), back->end());
                o.text = "saved " + std::to_string(bytes->size()) + " bytes to " + path_ + "; read back: ";
                // Tells apart two reasons for a missing receipt: a running pipeline not marked
                // enabled, and file contents that differ from the editor.
                bool enabled = false;
                for (const PipelineDocument& d : library.pipelines)
                    if (d.id == running) enabled = d.enabledIntent == true;
                if (const auto receipt = HelperSavedOnReceipt::verify(saved, editor_, running)) {
                    o.text += "it holds the running pipeline at helper revision " + std::to_string(receipt->revision) + ".";
                } else if (!enabled) {
                    o.text += "the running pipeline is not marked enabled, so the file is not checked for it.";
                } else {
                    o.text += "it does NOT hold the running pipeline as the editor has it.";
                }
                return o;
            }
            default:
                return {"refused.", false};
        }
    } catch (const PipelineEditError& e) {
        return {"refused: " + e.localizedDescription(), false};
    } catch (const std::exception& e) {
        return {std::string("refused: ") + e.what(), false};
    }
    const auto after = editor_.helperRevision(running);
    // Optionals compare by presence too: 4 to 5 counts as a change and so does none to 1, while an
    // edit elsewhere that leaves this revision at 4 does not.
    o.runningChanged = after != before;
    if (o.runningChanged) o.text += " The running pipeline changed (helper revision " + revisionText(after) + ").";
    return o;
}

}  // namespace vl::app
