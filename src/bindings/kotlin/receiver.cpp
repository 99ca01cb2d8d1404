// Receiver typing without a type checker: declared types of locals and
// properties, constructor and function calls with written return types,
// implicit receivers and chains of property accesses.
#include <algorithm>

#include "bindings/kotlin/kotlin_bindings.hpp"

namespace vornask {

namespace {

// Whether the receiver is that of one of the facts' references, asked at
// that reference's offset.
bool is_receiver_of_reference_at(const KotlinFileFacts& facts, const KotlinReceiver& receiver, std::uint64_t offset) {
  // Finds the reference by address arithmetic, without a scan. Addresses are compared as integers
  // because the receiver may lie outside the vector, where ordering pointers to unrelated objects
  // gives no defined answer.
  const auto& refs = facts.references;
  const auto base = reinterpret_cast<std::uintptr_t>(refs.data());
  const auto at = reinterpret_cast<std::uintptr_t>(&receiver);
  if (refs.empty() || at < base || at >= base + refs.size() * sizeof(KotlinReference)) return false;
  // The division rounds down to the element holding the address; the next line then demands that
  // it is exactly that element's receiver field.
  const KotlinReference& ref = refs[(at - base) / sizeof(KotlinReference)];
  return &ref.receiver == &receiver && ref.start_byte == offset;
}

}  // namespace

// Gives the types whose instances are in scope at the offset, innermost first. For an inner class
// C in a plain class B in a class A, an offset in C gives C and B: C is inner, so the walk goes
// on, and B is not, so it ends there.
std::vector<KotlinTypeRef> enclosing_type_refs(std::string_view path,
                                               const std::vector<KotlinDeclaration>& declarations,
                                               std::uint64_t offset) {
  std::vector<const KotlinDeclaration*> around;
  for (const auto& d : declarations)
    // The offset rules out most declarations of a file, and costs less to ask.
    if (d.start_byte <= offset && offset < d.end_byte && is_kotlin_type_decl_keyword(d.kind) && d.kind != "typealias")
      around.push_back(&d);
  auto span = [](const KotlinDeclaration* d) { return d->end_byte > d->start_byte ? d->end_byte - d->start_byte : 0; };
  // Declarations around one offset nest, so a shorter span means a deeper one. Callers take the
  // front element as the innermost type.
  std::stable_sort(around.begin(), around.end(),
                   [&](const KotlinDeclaration* a, const KotlinDeclaration* b) { return span(a) < span(b); });
  std::vector<KotlinTypeRef> out;
  for (const KotlinDeclaration* d : around) {
    // Added before the inner test, so the innermost type is in the result whether or not it is
    // inner.
    out.push_back(KotlinTypeRef{std::string(path), d->name, d->enclosing_types});
    // Only an inner class sees the instance of the class around it.
    if (!d->is_inner) break;
  }
  return out;
}

// A type that the file's facts do not resolve still gives an answer: its written text as the name,
// with an empty path and no enclosing types. Callers therefore cannot take a value here as proof
// that a declaration was found.
KotlinTypeRef KotlinBindings::resolve_type_or_bare(std::string_view path, const KotlinFileFacts& facts,
                                                   std::string_view text) {
  if (auto t = resolve_type_in_file(path, facts, text)) return *t;
  return KotlinTypeRef{{}, std::string(text), {}};
}

std::vector<KotlinTypeRef> KotlinBindings::implicit_receivers(std::string_view path, const KotlinFileFacts& facts,
                                                              std::uint64_t offset) {
  // Every binding check of a use asks this again for each declaration of
  // the name, and each answer scans all the file's declarations.
  if (!own_facts(path, facts)) return find_implicit_receivers(path, facts, offset);
  // The memo is keyed by the address of the facts and then by offset, so an entry holds only while
  // that object stays alive and unchanged.
  auto& at = implicit_receivers_memo_[&facts];
  if (auto it = at.find(offset); it != at.end()) return it->second;
  std::vector<KotlinTypeRef> found = find_implicit_receivers(path, facts, offset);
  at.emplace(offset, found);
  return found;
}

std::vector<KotlinTypeRef> KotlinBindings::find_implicit_receivers(std::string_view path,
                                                                   const KotlinFileFacts& facts,
                                                                   std::uint64_t offset) {
  // Starts from the enclosing types and puts an extension's receiver in front when the extension
  // is the nearer scope. In a class A at bytes 0 to 100 with `fun String.f()` at 20 to 40, offset
  // 30 gives String, then A; offset 50 gives A alone.
  std::vector<KotlinTypeRef> out = enclosing_type_refs(path, facts.declarations, offset);
  const KotlinDeclaration* extension = nullptr;
  const KotlinDeclaration* type = nullptr;
  auto span = [](const KotlinDeclaration* d) { return d->end_byte > d->start_byte ? d->end_byte - d->start_byte : 0; };
  for (const auto& d : facts.declarations) {
    if (d.start_byte > offset || offset >= d.end_byte) continue;
    if (d.receiver_type && (d.kind == "fun" || d.kind == "property")) {
      // The narrowest extension around the offset wins; on equal spans the first declared stays.
      if (!extension || span(&d) < span(extension)) extension = &d;
    } else if (is_kotlin_type_decl_keyword(d.kind) && d.kind != "typealias") {
      if (!type || span(&d) < span(type)) type = &d;
    }
  }
  // A type nested inside the extension is narrower than it, so there `this` means the type's
  // instance and the extension's receiver is left out.
  if (extension && (!type || span(extension) < span(type)))
    out.insert(out.begin(), resolve_type_or_bare(path, facts, *extension->receiver_type));
  return out;
}

// Looks a name up from the nearest scope outwards: locals, properties of the enclosing types,
// top-level properties of the file, and last the name as a type itself.
std::optional<KotlinTypeRef> KotlinBindings::name_type(std::string_view path, const KotlinFileFacts& facts,
                                                       std::string_view name, std::uint64_t offset) {
  if (const KotlinLocal* local = innermost_scope_at(facts, name, offset)) {
    // Evaluated just before its own declaration, where a self-reference of
    // its initializer no longer sees it.
    std::uint64_t before = local->visible_from ? local->visible_from - 1 : 0;
    // The local decides even when it yields no type, since it shadows any property of the same
    // name. With visible_from 120 the initializer is typed at offset 119; a visible_from of 0
    // stays 0, as the subtraction would wrap.
    return value_type(path, facts, local->declared_type, local->initializer_call, before);
  }
  for (const auto& receiver : enclosing_type_refs(path, facts.declarations, offset))
    if (auto t = property_type(receiver, name)) return t;
  // Only properties outside any type qualify here, and the first of that name settles the answer.
  for (const auto& d : facts.declarations)
    if (d.kind == "property" && d.enclosing_types.empty() && d.name == name)
      return value_type(path, facts, d.declared_type, d.initializer_call, offset);
  // Covers a type used as a receiver, as in `Registry.find()`. Unlike a written type, a name that
  // does not resolve gives nothing here, not a bare type.
  if (kotlin_starts_uppercase(name)) return resolve_type_in_file(path, facts, name);
  return std::nullopt;
}

std::optional<KotlinTypeRef> KotlinBindings::property_type(const KotlinTypeRef& type, std::string_view property) {
  auto member = find_member(type, property, 0);
  if (!member || member->declaration.kind != "property") return std::nullopt;
  // The declared type and the initializer are read with the facts of the file that declares the
  // member, since that file's scope gives their names meaning, not the scope of the use.
  auto facts = file_facts(member->path);
  if (!facts) return std::nullopt;
  return value_type(member->path, *facts, member->declaration.declared_type, member->declaration.initializer_call,
                    member->declaration.start_byte);
}

std::optional<KotlinTypeRef> KotlinBindings::call_result_type(std::string_view path, const KotlinFileFacts& facts,
                                                              std::string_view callee, std::uint64_t offset) {
  // A callee in upper case is taken as a constructor call, whose result is the type itself.
  if (kotlin_starts_uppercase(callee)) return resolve_type_in_file(path, facts, callee);
  std::optional<KotlinMember> function;
  // Members of the enclosing types are tried before top-level functions, innermost type first. A
  // property of that name does not end the search.
  for (const auto& receiver : enclosing_type_refs(path, facts.declarations, offset)) {
    auto m = find_member(receiver, callee, 0);
    if (m && m->declaration.kind == "fun") {
      function = std::move(m);
      break;
    }
  }
  // Only functions of this same file are looked at, and the first of the name is used; overloads
  // are not told apart.
  if (!function)
    for (const auto& d : facts.declarations)
      if (d.kind == "fun" && d.enclosing_types.empty() && d.name == callee) {
        function = KotlinMember{std::string(path), d};
        break;
      }
  // A function without a written return type gives nothing, as its body is not examined.
  if (!function || !function->declaration.declared_type) return std::nullopt;
  auto function_facts = file_facts(function->path);
  if (!function_facts) return std::nullopt;
  return resolve_type_or_bare(function->path, *function_facts, *function->declaration.declared_type);
}

// Types a value from what is written at its declaration. For `val s = repo.open()` it types repo,
// finds open in that type and answers with the return type written on open.
std::optional<KotlinTypeRef> KotlinBindings::value_type(std::string_view path, const KotlinFileFacts& facts,
                                                        const std::optional<std::string>& declared_type,
                                                        const std::optional<KotlinInitializerCall>& initializer,
                                                        std::uint64_t offset) {
  // A written type beats whatever the initializer would give.
  if (declared_type) return resolve_type_or_bare(path, facts, *declared_type);
  if (!initializer) return std::nullopt;
  if (!initializer->receiver) return call_result_type(path, facts, initializer->callee, offset);
  // value_type and name_type call each other, so `val a = b.f()` with `val b = a.g()` could go
  // round without end. The counter is a member, so it also counts levels reached through
  // property_type.
  if (receiver_depth_ >= KOTLIN_RECEIVER_DEPTH) return std::nullopt;
  ++receiver_depth_;
  auto receiver = name_type(path, facts, *initializer->receiver, offset);
  // Lowered before the result is tested, so that the early return below leaves the count balanced.
  --receiver_depth_;
  if (!receiver) return std::nullopt;
  auto member = find_member(*receiver, initializer->callee, 0);
  if (!member || member->declaration.kind != "fun" || !member->declaration.declared_type) return std::nullopt;
  auto member_facts = file_facts(member->path);
  if (!member_facts) return std::nullopt;
  return resolve_type_or_bare(member->path, *member_facts, *member->declaration.declared_type);
}

std::optional<KotlinTypeRef> KotlinBindings::receiver_type(std::string_view path, const KotlinFileFacts& facts,
                                                           std::uint64_t offset, const KotlinReceiver& receiver) {
  // The receiver of one of the file's own references at its own offset is
  // typed once, however many declarations of its name are checked against
  // it. Deeper in a chain of initializers the depth limit shapes the answer,
  // which is then not kept.
  const bool own_site = receiver_depth_ == 0 && is_receiver_of_reference_at(facts, receiver, offset) &&
                        own_facts(path, facts);
  if (!own_site) return find_receiver_type(path, facts, offset, receiver);
  // The key is the receiver's address, which is_receiver_of_reference_at has tied to one reference
  // and so to one offset.
  if (auto it = receiver_type_memo_.find(&receiver); it != receiver_type_memo_.end()) return it->second;
  std::optional<KotlinTypeRef> found = find_receiver_type(path, facts, offset, receiver);
  // An empty result is stored too, so a receiver that cannot be typed is not worked out again.
  receiver_type_memo_.emplace(&receiver, found);
  return found;
}

std::optional<KotlinTypeRef> KotlinBindings::find_receiver_type(std::string_view path, const KotlinFileFacts& facts,
                                                                std::uint64_t offset,
                                                                const KotlinReceiver& receiver) {
  using Tag = KotlinReceiver::Tag;
  switch (receiver.tag) {
    case Tag::Name: return name_type(path, facts, receiver.text, offset);
    case Tag::This: {
      // The front element is the nearest scope: an extension's receiver where that applies,
      // otherwise the innermost type.
      auto around = implicit_receivers(path, facts, offset);
      if (around.empty()) return std::nullopt;
      return around.front();
    }
    case Tag::Literal: return resolve_type_or_bare(path, facts, receiver.text);
    case Tag::Path: {
      if (receiver.path.empty()) return std::nullopt;
      std::optional<KotlinTypeRef> type;
      if (receiver.path.front() == "this") {
        auto around = implicit_receivers(path, facts, offset);
        if (!around.empty()) type = around.front();
      } else {
        type = name_type(path, facts, receiver.path.front(), offset);
      }
      // Each further part is looked up as a property of the type found so far, and the walk ends
      // as soon as one has no type. For `a.b.c` that is the type of a, then of its b, then of that
      // type's c.
      for (std::size_t i = 1; type && i < receiver.path.size(); ++i) type = property_type(*type, receiver.path[i]);
      return type;
    }
    case Tag::CallResult: return call_result_type(path, facts, receiver.text, offset);
    case Tag::Other:
    case Tag::Absent: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vornask
