/*
 * Gives each component a parameter branch that it owns; with Registration::Open that branch
 * becomes the current one, so the derived constructor's cvars attach to it. Material slot
 * components add a "materials" child branch, then one "Material {i}" branch per slot under it.
 * They grow their slots to a geometry's surface count and copy surface values into those slots.
 * writeRecordField copies one parameter into a byte record after checking that the field fits.
 * linkedOrNamedObject finds an object through a pin's first link or through a named resource of
 * the current project.
 */
#include "components/component_kit.h"

#include "app/log.h"
#include "jni/engine/grd_geometry.h"
#include "project/graph.h"
#include "project/project.h"
#include "project/resources.h"
#include "render/materials.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

KitComponent::KitComponent(int32_t typeIndex, const std::string& name, Registration registration)
    : EngineComponent(typeIndex, name), branch(new CvarTreeNode(name, nullptr))
{
    branch->owner = this;
    // With Open, the cvars the derived constructor registers land in this branch, and the derived
    // constructor ends that with CloseBranch.
    if (registration == Registration::Open)
        cvarTreeCurrentBranch = branch;
}

KitComponent::~KitComponent() { ReleaseBranch(); }

void KitComponent::ReleaseBranch()
{
    // Nulling after the delete makes the second call, from ~KitComponent after KitBuilt's
    // destructor already released the branch, a delete of null.
    delete branch;
    branch = nullptr;
}

void KitComponent::CloseBranch() { CvarTreePopBranch(); }

// ---- Material slots ----

namespace {

constexpr const char* kSlotRootMaterial = "flat";

// The branch of that name under parent, created and appended when missing.
CvarTreeNode* childBranch(CvarTreeNode* parent, const std::string& name)
{
    // The lookup searches only under parent. A repeated CreateMaterialsBranch or RegisterSlot
    // therefore reuses the existing branch instead of appending a second one with the same name.
    if (CvarTreeNode* found = CvarTreeFindBranch(name, CvarScope::Node, parent))
        return found;
    auto* child = new CvarTreeNode(name, parent);
    parent->children.push_back(child);
    return child;
}

// For example, i = 2 gives "Material 2". SyncSlotBranches finds branches by this same name, so
// both places must build it here.
std::string slotBranchName(size_t i) { return fmt::format("Material {0}", i); }

} // namespace

MaterialSlotComponent::MaterialSlotComponent(int32_t typeIndex, const std::string& name, size_t maxSlots)
    : KitComponent(typeIndex, name), maxSlots_(maxSlots)
{
}

MaterialSlotComponent::~MaterialSlotComponent()
{
    for (auto& slot : slots)
        delete slot->material;
    slots.clear();
}

void MaterialSlotComponent::CreateMaterialsBranch()
{
    // The slot list starts empty again, so the RegisterMaterialSlots that follows makes its
    // initial slots.
    slots.clear();
    slots.reserve(maxSlots_);
    materialsBranch = childBranch(branch, "materials");
    materialsBranch->owner = this;
}

void MaterialSlotComponent::RegisterSlot(size_t i)
{
    MaterialCvarBlock& slot = *slots[i];
    // Shares the root's programs until the first override is applied; the rebuild then takes private copies, so
    // slots that are never drawn compile nothing.
    if (!slot.material)
        slot.material = materialCreateFromRoot(kSlotRootMaterial);
    // Making slotBranch current sends the cvars from slot.Register into it. The pop that follows
    // moves the current branch away again, which is why callers save and restore their own branch.
    CvarTreeNode* slotBranch = childBranch(materialsBranch, slotBranchName(i));
    cvarTreeCurrentBranch = slotBranch;
    slot.Register();
    slotBranch->owner = this;
    CvarTreePopBranch();
}

void MaterialSlotComponent::RegisterMaterialSlots(size_t initialCount)
{
    // Saved here and restored at the end, because each RegisterSlot leaves the current branch
    // wherever its pop moved it.
    CvarTreeNode* const current = cvarTreeCurrentBranch;
    if (slots.empty()) {
        // Slots are made only when none exist yet. With initialCount 6 and maxSlots_ 4 this makes
        // 4; a non-empty list keeps its own count and is only registered again.
        for (size_t i = 0; i < std::min(initialCount, maxSlots_); ++i) {
            slots.push_back(std::make_unique<MaterialCvarBlock>());
            slots.back()->SetDefaults();
        }
    }
    for (size_t i = 0; i < slots.size(); ++i)
        RegisterSlot(i);
    cvarTreeCurrentBranch = current;
}

void MaterialSlotComponent::SyncSlotBranches(const Geometry* geometry, size_t savedAlways)
{
    // The surface count is capped at maxSlots_: 10 surfaces with maxSlots_ 8 gives 8, and a null
    // geometry gives 0.
    const size_t surfaces = geometry ? std::min(geometry->surfaces.size(), maxSlots_) : 0;
    // The slot list only grows, so a shorter geometry leaves the extra slots in place for the loop
    // below to hide.
    if (surfaces > slots.size()) {
        CvarTreeNode* const current = cvarTreeCurrentBranch;
        for (size_t i = slots.size(); i < surfaces; ++i) {
            slots.push_back(std::make_unique<MaterialCvarBlock>());
            slots[i]->SetDefaults();
            RegisterSlot(i);
        }
        cvarTreeCurrentBranch = current;
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        CvarTreeNode* slotBranch = CvarTreeFindBranch(slotBranchName(i), CvarScope::Node, materialsBranch);
        // A slot whose branch cannot be found is left as it is.
        if (!slotBranch)
            continue;
        const GeometrySurface* surface = i < surfaces ? geometry->surfaces[i] : nullptr;
        slotBranch->caption = surface ? surface->name : std::string();
        slotBranch->visible = surface != nullptr;
        // Example with savedAlways 2 and one surface: slot 0 is shown and saved, slot 1 is hidden
        // but saved, and slot 2 is hidden and unsaved.
        slotBranch->save = surface != nullptr || i < savedAlways;
    }
}

void MaterialSlotComponent::CopySurfaceValues(const Geometry* geometry, bool metalness)
{
    // The bound is the smaller of the slot and surface counts. A null geometry runs no iteration,
    // and a null surface leaves its slot unchanged.
    for (size_t i = 0; geometry && i < slots.size() && i < geometry->surfaces.size(); ++i) {
        const GeometrySurface* surface = geometry->surfaces[i];
        if (!surface)
            continue;
        MaterialCvarBlock& slot = *slots[i];
        std::copy(surface->color, surface->color + 4, slot.diffuse.value);
        std::copy(surface->emissive, surface->emissive + 4, slot.emmisive.value);
        slot.transparency.value[0] = surface->transparency;
        slot.roughness.value[0] = surface->roughness;
        // Without metalness the slot keeps its own metalness value.
        if (metalness)
            slot.metalness.value[0] = surface->metalness;
    }
}

// ---- Parameter bindings ----

bool writeRecordField(const Cvar& parameter, const RecordField& field, void* record, size_t recordSize)
{
    // This is the same check the static_asserts use, run again here for the single field. On
    // failure it logs the field and returns false before any byte is written.
    if (!recordFieldsFit(&field, 1, recordSize)) {
        LOG_ERROR("Parameter <%s> does not fit its record field (offset %zu, %zu bytes, record %zu bytes)",
                  parameter.name.c_str(), field.offset, field.Size(), recordSize);
        return false;
    }
    auto* target = static_cast<unsigned char*>(record) + field.offset;
    // A Bool field gets a real bool: a value of 0.7 stores true and 0.3 stores false.
    if (field.type == RecordFieldType::Bool) {
        const bool flag = parameter.value[0] > 0.5f;
        std::memcpy(target, &flag, sizeof flag);
    } else {
        // Copies count floats from the parameter's channels: a count of 3 copies 12 bytes,
        // channels 0 to 2.
        std::memcpy(target, parameter.value, field.Size());
    }
    return true;
}

Object* linkedOrNamedObject(const InputPin* pin, const std::string& name)
{
    const Resource* found = nullptr;
    // A linked pin takes precedence. If its output has no payload, or the payload is not an
    // object, the result is null and the name is never tried.
    if (pin && !pin->links.empty()) {
        const OutputPin* output = GraphManager::FindOutputPin(pin->links.front());
        found = output ? output->payload : nullptr;
    } else if (!name.empty() && currentResources) {
        const auto named = currentResources->resources.find(name);
        found = named != currentResources->resources.end() ? named->second : nullptr;
    }
    // Anything other than an object-type FileResource gives null here.
    const auto* file = resourceCast<FileResource>(found, ResourceType::Object);
    return file ? file->GetObject() : nullptr;
}
