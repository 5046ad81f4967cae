/*
 * Holds the constant tables that turn a trace message's identifier and number into words, and the
 * lookups that search them. One table names the modules, one gives short texts for single trace
 * points, and a small third one marks which argument of a point carries a system error number. The
 * three lookups are independent: each scans its own table from the top, returns at the first match
 * and otherwise gives a "none" value, so a known module may still have a point without text.
 * Nothing is written after compile time, so the lookups need no initialisation call, no order and
 * no lock.
 */
#include "trace/trace_catalog.h"

#include <iterator>

#include "trace/message_ids.h"

namespace vela::trace {

namespace {

// The component model's identifier, as component/component_trace.h defines
// it (that layer sits above this one).
constexpr Guid kComponentModel = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E20");

// The table is constexpr, so it is filled before any code runs, and a message traced while the
// module is still loading can already be named. Each row pairs an identifier with two string
// literals; lookups hand out pointers to those literals, so a name stays valid as long as the
// module is loaded. The array takes its length from the rows, so adding one needs no count
// elsewhere. The displayed name may differ from the constant: kDataHandler shows as
// "WAXDataHandler". kComponentModel has to be declared above this table because its last row uses
// it.
constexpr ModuleInfo kModules[] = {
    {ids::kEntryPoint, "EntryPoint", "the module entry of VelaKupe.so: load and unload"},
    {ids::kExceptionReport, "ExceptionReport", "an exception stopped by a catch block, with its summary and detail"},
    {ids::kHandler, "VelaKupeHandler",
     "the session handler: events, cancel, the package, the settings flags and the session values"},
    {ids::kDefsContext, "DefinitionsContext", "the definitions library: opening it and its failures"},
    {ids::kResultConversion, "ResultConversion", "the result of a failed creation of the definitions library"},
    {ids::kGlobalEventClient, "GlobalEventClient", "the client of the product's global events"},
    {ids::kFormData, "FormDataFile", "the form-data file: its install and the version reported"},
    {ids::kDataHandler, "WAXDataHandler", "the install of the rules database qtrw.dat"},
    {ids::kRuleStatistics, "RuleStatistics", "the rule counts stored in the settings store"},
    {ids::kCompiler, "KovaDataCompiler", "the compiler component: the announcement of a new database"},
    {ids::kRuleReading, "RuleReading", "the reading of the rule sources and the checks of the lists read"},
    {ids::kExecutionTimer, "ExecutionTimer", "the time a timed step took"},
    {ids::kStringUtilities, "StringUtilities", "conversions between UTF-8 and wide text"},
    {ids::kRuleSourceFiles, "RuleSourceFiles", "the rule-source files and their lines"},
    {ids::kMemoryFile, "MemoryFile", "the database container: reading, writing and deciphering"},
    {ids::kIndicators, "Indicators", "the indicators data of the database"},
    {ids::kNetLocations, "NetLocations", "the URL, host-name and domain lists"},
    {ids::kTrustedDomains, "TrustedDomains", "the trusted-domain lists and their search trees"},
    {ids::kConfiguration, "Configuration", "the configuration data and the loading of a database"},
    {ids::kResources, "Resources", "the resources section"},
    {ids::kProxyPatterns, "ProxyPatterns", "the proxy-pattern tree"},
    {ids::kUrlAnalysis, "URLAnalysis", "the URL-analysis data"},
    {ids::kCopyrightStrings, "CopyrightStrings", "the copyright strings"},
    {kComponentModel, "ComponentModel", "loading component files and binding the framework library"},
};

// By module, then number; docs/tracing.md shows each beside its number.
// Every error and warning has one (trace-docs --check holds to that).
constexpr PointText kTexts[] = {
    {ids::kEntryPoint, 10, "VelaKupe.so loaded"},
    {ids::kEntryPoint, 11, "VelaKupe.so unloading"},

    {ids::kExceptionReport, 12, "an exception was stopped (summary, detail)"},

    {ids::kHandler, 19, "the file is not deleted yet; another attempt follows the pause"},
    {ids::kHandler, 20, "the file could not be deleted"},
    {ids::kHandler, 23, "a file packed into the package, but its loose copy could not be deleted"},
    {ids::kHandler, 24, "a file packed into the package and its loose copy deleted"},
    {ids::kHandler, 25, "session handler created"},
    {ids::kHandler, 26, "the definitions library's session callback could not be created"},
    {ids::kHandler, 27, "the definitions directory variable could not be expanded"},
    {ids::kHandler, 28, "the package path could not be formed"},
    {ids::kHandler, 29, "session handler destroyed"},
    {ids::kHandler, 30, "event starts"},
    {ids::kHandler, 31, "no session callback of the definitions library: the event fails"},
    {ids::kHandler, 32, "the session values could not be read from the event"},
    {ids::kHandler, 34, "the flag FullUpdateRequested could not be read"},
    {ids::kHandler, 37, "the engine could not be told of the session items"},
    {ids::kHandler, 39, "unpacking the package"},
    {ids::kHandler, 41, "the engine could not be told of the session items after a failed unpack"},
    {ids::kHandler, 43, "package unpacked"},
    {ids::kHandler, 46, "the damaged or missing package could not be deleted"},
    {ids::kHandler, 48, "the full download could not be requested from the engine"},
    {ids::kHandler, 50, "the flag FullUpdateRequested could not be set"},
    {ids::kHandler, 52, "the definitions library's session callback failed the event"},
    {ids::kHandler, 54, "nothing staged: no compile"},
    {ids::kHandler, 57, "the definitions library's session callback is not released (not event 15, or none held)"},
    {ids::kHandler, 58, "the definitions library could not be opened"},
    {ids::kHandler, 59, "whether the definitions are newer"},
    {ids::kHandler, 60, "the date of the definitions could not be read"},
    {ids::kHandler, 61, "the flag FullUpdateRequested could not be read again"},
    {ids::kHandler, 62, "the compile and install of the definitions failed (handler error code, result)"},
    {ids::kHandler, 63, "the flag FullUpdateRequested could not be cleared"},
    {ids::kHandler, 64, "the definitions could not be packed (event, result)"},
    {ids::kHandler, 65, "event ends"},
    {ids::kHandler, 66, "cancel starts"},
    {ids::kHandler, 68, "no stop event to signal"},
    {ids::kHandler, 70, "the definitions library's session callback could not be cancelled"},
    {ids::kHandler, 72, "cancel ends"},
    {ids::kHandler, 75, "compile of the current definitions starts"},
    {ids::kHandler, 77, "the data directory variable could not be expanded"},
    {ids::kHandler, 80, "the rules database could not be installed"},
    {ids::kHandler, 81, "the current definitions compiled and installed"},
    {ids::kHandler, 82, "the compile of the current definitions stopped on an exception"},
    {ids::kHandler, 84, "no event to write the status into"},
    {ids::kHandler, 85, "the session items could not be marked"},
    {ids::kHandler, 86, "no container for the status values"},
    {ids::kHandler, 87, "no text object for the status name"},
    {ids::kHandler, 88, "the status name could not be written"},
    {ids::kHandler, 89, "no text object for the handler name"},
    {ids::kHandler, 90, "the handler name could not be written"},
    {ids::kHandler, 91, "the status code could not be written"},
    {ids::kHandler, 92, "the handler error code could not be written"},
    {ids::kHandler, 93, "the result could not be written"},
    {ids::kHandler, 94, "the status values could not be attached to the event"},
    {ids::kHandler, 97, "the event holds no session items"},
    {ids::kHandler, 98, "the item texts of the session could not be read"},
    {ids::kHandler, 101, "the event holds no session callback of the engine"},
    {ids::kHandler, 103, "the event holds no session number"},
    {ids::kHandler, 106, "reading the session values stopped on an exception"},
    {ids::kHandler, 108, "no session callback to mark the items with"},
    {ids::kHandler, 109, "the second session item could not be marked"},
    {ids::kHandler, 110, "no second session item to mark"},
    {ids::kHandler, 111, "the third session item could not be marked"},
    {ids::kHandler, 112, "no third session item to mark"},
    {ids::kHandler, 114, "unpack of the package starts"},
    {ids::kHandler, 115, "unpack of the package ends"},
    {ids::kHandler, 116, "pack of the definitions starts"},
    {ids::kHandler, 117, "pack of the definitions ends"},
    {ids::kHandler, 122, "no settings store to write the flag to"},
    {ids::kHandler, 127, "the handler's settings could not be saved"},
    {ids::kHandler, 128, "the flag could not be written (value, name, result)"},
    {ids::kHandler, 129, "the handler's settings key could not be opened for writing"},
    {ids::kHandler, 135, "no settings store to read the flag from"},
    {ids::kHandler, 140, "the flag could not be read"},
    {ids::kHandler, 141, "the handler's settings key could not be opened for reading"},
    {ids::kHandler, 144, "the package could not be opened for reading"},
    {ids::kHandler, 146, "an entry of the package was not extracted"},
    {ids::kHandler, 147, "the package transfer was cancelled"},
    {ids::kHandler, 148, "an extracted file's path could not be formed: the definitions directory"},
    {ids::kHandler, 149, "an extracted file's path could not be formed: the stored name"},
    {ids::kHandler, 151, "entries extracted (count, package)"},
    {ids::kHandler, 152, "the package cannot be added to; a new one is created"},
    {ids::kHandler, 153, "the package could not be created"},
    {ids::kHandler, 154, "the XML sources could not be added to the package"},
    {ids::kHandler, 155, "the .ccs files could not be added to the package"},
    {ids::kHandler, 156, "files packed (count, package)"},
    {ids::kHandler, 157, "the package archive failed"},
    {ids::kHandler, 158, "the package transfer stopped on an exception"},
    {ids::kHandler, 162, "no event to tell the engine of the session items with"},
    {ids::kHandler, 163, "no session callback to tell the engine of the session items"},
    {ids::kHandler, 164, "the engine could not be told of the third session item"},
    {ids::kHandler, 165, "the engine could not be told of the second session item"},
    {ids::kHandler, 168, "no package"},
    {ids::kHandler, 169, "the flag DefsZipInProgress could not be read"},
    {ids::kHandler, 170, "a pack or unpack was interrupted (DefsZipInProgress is set)"},
    {ids::kHandler, 172, "the package does not open as an archive"},
    {ids::kHandler, 173, "the check of the package stopped on an exception"},
    {ids::kHandler, 174, "the package is damaged"},
    {ids::kHandler, 177, "the path of the rules database could not be formed"},
    {ids::kHandler, 178, "the data directory variable could not be expanded"},
    {ids::kHandler, 179, "no rules database"},
    {ids::kHandler, 181, "no event to request the full download in"},
    {ids::kHandler, 183, "no update list could be made"},
    {ids::kHandler, 185, "no component list could be made"},
    {ids::kHandler, 186, "the event's component list is not a container"},
    {ids::kHandler, 187, "the component name could not be added to the list"},
    {ids::kHandler, 189, "the component list could not be stored in the update list"},
    {ids::kHandler, 191, "the update list could not be stored in the event"},
    {ids::kHandler, 193, "no containers for the definitions-version announcement"},
    {ids::kHandler, 194, "the flag of the definitions-version announcement could not be set"},
    {ids::kHandler, 195, "the definitions-version announcement could not be sent"},
    {ids::kHandler, 196, "the version text of the announcement could not be set"},
    {ids::kHandler, 197, "the data of the announcement could not be attached"},
    {ids::kHandler, 198, "no global event client for the definitions-version announcement"},
    {ids::kHandler, 230, "an entry of the package is refused (index, name, reason)"},
    {ids::kHandler, 231, "a temporary file of an earlier transfer cut off was removed"},
    {ids::kHandler, 232, "a temporary file of an earlier transfer cut off could not be removed"},

    {ids::kDefsContext, 11, "the definitions library could not be created"},
    {ids::kDefsContext, 15, "the definitions library failed (no detail asked for)"},
    {ids::kDefsContext, 16, "the definitions library failed, in detail"},

    {ids::kResultConversion, 10, "the result of the failed creation"},

    {ids::kGlobalEventClient, 10, "the global event provider could not be created"},
    {ids::kGlobalEventClient, 11, "no channel for the global event"},
    {ids::kGlobalEventClient, 17, "the global events are not ready: nothing sent"},
    {ids::kGlobalEventClient, 18, "no channel to send the global event on"},
    {ids::kGlobalEventClient, 22, "no global event provider to ask whether it is ready"},
    {ids::kGlobalEventClient, 23, "the global event provider could not tell whether it is ready"},

    {ids::kFormData, 10, "form-data check of the event starts"},
    {ids::kFormData, 11, "the event or the handled flag is missing"},
    {ids::kFormData, 15, "the installed form-data file could not be opened"},
    {ids::kFormData, 17, "the form-data version could not be reported to the engine"},
    {ids::kFormData, 22, "no delivered form-data file named in the event"},
    {ids::kFormData, 23, "no form-data file installed yet"},
    {ids::kFormData, 24, "the variable %APPDATA% could not be expanded"},
    {ids::kFormData, 25, "no path for the form-data file"},
    {ids::kFormData, 26, "no backup path for the form-data file"},
    {ids::kFormData, 27, "the form-data file could not be backed up"},
    {ids::kFormData, 29, "the delivered form-data file could not be copied into place"},
    {ids::kFormData, 30, "form-data file installed"},
    {ids::kFormData, 31, "the attributes of the form-data file could not be set"},
    {ids::kFormData, 32, "a temporary form-data file was left behind"},
    {ids::kFormData, 33, "the form-data file's directory could not be flushed"},
    {ids::kFormData, 34, "a text of the session could not be read (exception)"},
    {ids::kFormData, 35, "form-data check of the event ends"},
    {ids::kFormData, 36, "a temporary file of an earlier install cut off was removed"},
    {ids::kFormData, 37, "a temporary file of an earlier install cut off could not be removed"},

    {ids::kDataHandler, 19, "the file is not deleted yet; another attempt follows the pause"},
    {ids::kDataHandler, 20, "the file could not be deleted"},
    {ids::kDataHandler, 40, "install of the rules database starts"},
    {ids::kDataHandler, 41, "the compiler could not be created"},
    {ids::kDataHandler, 43, "reserving a temporary file in the data directory"},
    {ids::kDataHandler, 44, "no temporary file could be made in the data directory"},
    {ids::kDataHandler, 45, "the new database is written to the temporary file"},
    {ids::kDataHandler, 46, "the compile failed"},
    {ids::kDataHandler, 47, "compiled into the temporary file"},
    {ids::kDataHandler, 48, "the path of qtrw.dat could not be formed"},
    {ids::kDataHandler, 49, "the lock LockKOVAConfig could not be taken"},
    {ids::kDataHandler, 50, "qtrw.dat could not be replaced by the new database"},
    {ids::kDataHandler, 51, "qtrw.dat replaced by the new database"},
    {ids::kDataHandler, 52, "the lock LockKOVAConfig could not be released"},
    {ids::kDataHandler, 53, "the new database does not load: nothing installed"},
    {ids::kDataHandler, 54, "the data directory could not be flushed"},
    {ids::kDataHandler, 55, "a temporary file of an earlier install removed"},
    {ids::kDataHandler, 56, "a temporary file of an earlier install could not be removed"},
    {ids::kDataHandler, 57, "the temporary file could not be removed"},
    {ids::kDataHandler, 58, "install of the rules database ends"},

    {ids::kRuleStatistics, 1, "rule statistics update starts"},
    {ids::kRuleStatistics, 2, "no compiler to take the rule counts from"},
    {ids::kRuleStatistics, 3, "the compiler has no rule counts"},
    {ids::kRuleStatistics, 4, "no rule statistics object"},
    {ids::kRuleStatistics, 5, "a rule count could not be stored"},
    {ids::kRuleStatistics, 6, "rule count stored (key, name, value)"},
    {ids::kRuleStatistics, 7, "rule statistics update done"},
    {ids::kRuleStatistics, 11, "the rule statistics object could not be initialised"},
    {ids::kRuleStatistics, 12, "the rule statistics object could not be created"},
    {ids::kRuleStatistics, 14, "out of memory for the rule statistics object"},
    {ids::kRuleStatistics, 21, "the settings store could not be created"},
    {ids::kRuleStatistics, 22, "the settings store has no settings manager"},
    {ids::kRuleStatistics, 30, "the statistics key could not be opened or created"},
    {ids::kRuleStatistics, 31, "a statistic could not be set (value, result)"},
    {ids::kRuleStatistics, 32, "the statistics could not be committed"},

    {ids::kCompiler, 1, "announcement: the framework's directory is not known"},
    {ids::kCompiler, 2, "announcement: the path of the global events component is too long"},
    {ids::kCompiler, 3, "announcement: no global event provider"},
    {ids::kCompiler, 4, "announcement: no global event manager"},
    {ids::kCompiler, 5, "announcement: the configuration-changed event could not be made"},
    {ids::kCompiler, 6, "announcement: the configuration-changed event could not be sent"},
    {ids::kCompiler, 7, "the lock file may not be opened by this user: the lock cannot be had"},

    {ids::kRuleReading, 1, "the compile was stopped before this rule source"},
    {ids::kRuleReading, 2, "a list holds duplicate entries"},
    {ids::kRuleReading, 3, "two URL-analysis keys share a hash (index, hash)"},
    {ids::kRuleReading, 4, "URL-analysis keys with a shared hash (count)"},
    {ids::kRuleReading, 5, "the rule sources exceed a limit of the database format"},
    {ids::kRuleReading, 6, "the compile was stopped"},
    {ids::kRuleReading, 7, "a rule source could not be read"},
    {ids::kRuleReading, 8, "a rule source is damaged"},

    {ids::kStringUtilities, 1, "UTF-8 text could not be converted to wide text"},
    {ids::kStringUtilities, 2, "out of memory converting UTF-8 text to wide text"},
    {ids::kStringUtilities, 3, "wide text could not be converted to UTF-8"},
    {ids::kStringUtilities, 4, "out of memory converting wide text to UTF-8"},

    {ids::kMemoryFile, 1, "the database could not be read or written (function, the step: a source line, or for the configuration section the number of its failing item, message, system error)"},
    {ids::kMemoryFile, 3, "VELA_DATABASE_KEY is not a hex key: the built-in key is used"},
    {ids::kMemoryFile, 4, "an exception stopped in a list of objects"},

    {ids::kIndicators, 1, "an exception stopped in the indicators data"},

    {ids::kNetLocations, 1, "a list exceeds a limit of the database format"},
    {ids::kNetLocations, 2, "an exception stopped in the net locations"},
    {ids::kNetLocations, 10, "duplicate URLs in an array (array, pairs)"},
    {ids::kNetLocations, 11, "duplicate full URLs in an array (array, pairs)"},
    {ids::kNetLocations, 12, "duplicate host names in an array (array, pairs)"},
    {ids::kNetLocations, 13, "duplicate domains in an array (array, pairs)"},

    {ids::kTrustedDomains, 1, "out of memory adding to a search tree"},
    {ids::kTrustedDomains, 2, "out of memory reading a word list"},
    {ids::kTrustedDomains, 3, "out of memory reading a search tree"},
    {ids::kTrustedDomains, 4, "a search tree exceeds a limit of the database format"},

    {ids::kConfiguration, 1, "the configuration data is of another version"},
    {ids::kConfiguration, 2, "an exception stopped in the configuration data"},
    {ids::kConfiguration, 3, "the configuration's wait event could not be created"},
    {ids::kConfiguration, 10, "the database file could not be loaded"},
    {ids::kConfiguration, 11, "the configuration data could not be read"},
    {ids::kConfiguration, 12, "the indicators data could not be read"},
    {ids::kConfiguration, 13, "database loaded"},

    {ids::kProxyPatterns, 1, "a proxy pattern with an empty prefix is skipped"},
    {ids::kProxyPatterns, 2, "out of memory for a proxy-pattern node"},
    {ids::kProxyPatterns, 3, "the proxy patterns are of another version"},
    {ids::kProxyPatterns, 4, "the proxy patterns exceed a limit of the database format"},

    {ids::kUrlAnalysis, 1, "a duplicate key in the URL-analysis data"},
    {ids::kUrlAnalysis, 2, "out of memory finalising the URL-analysis data"},
    {ids::kUrlAnalysis, 3, "out of memory reading the URL-analysis data"},

    {kComponentModel, 10, "no trust verifier: the component file is refused"},
    {kComponentModel, 11, "the trust verifier rejected the component file"},
    {kComponentModel, 12, "the framework library bkLib.so could not be bound"},
};

}  // namespace

// The array has internal linkage, so other source files can reach the whole table only through
// this view. The span takes its length from the array type and points at the rows themselves;
// nothing is copied, the caller frees nothing, and the const element type keeps the rows
// read-only. Rows come in the order written above, so moving one changes the order a caller sees.
std::span<const ModuleInfo> Modules() { return kModules; }
// A view of the text table, under the same terms as Modules(). Rows of one module stand together
// and the modules follow the order of kModules, but the two tables cannot be walked in step by
// index: one module has many rows here, and some have none, such as kExecutionTimer,
// kRuleSourceFiles, kResources and kCopyrightStrings. Join the two by identifier, and expect an
// empty group for some modules.
std::span<const PointText> PointTexts() { return kTexts; }

// Finds the name by a linear scan of kModules, comparing the whole identifier; the table is short,
// so it needs no index or sort order. For example, ids::kHandler is compared with the entry-point
// and exception-report rows first and matches the third, giving "VelaKupeHandler". The result
// points at a string literal, so the caller must not free it and may keep it without copying while
// the module is loaded.
const char* ModuleName(const Guid& id) {
  for (const ModuleInfo& m : kModules) {
    // The first matching row wins. Identifiers must therefore be unique in the table: a second row
    // with the same identifier would still show up in Modules(), but its name could never be
    // returned from here.
    if (m.id == id) return m.name;
  }
  // An unknown identifier is an ordinary outcome, not an error, and null lets the caller tell it
  // from a real name. Callers have to test for it before building a std::string or other text from
  // the result. The line format described for Message::Render covers this case by printing the
  // identifier itself in place of the name.
  return nullptr;
}

namespace {

// Ties one trace point, named by identifier and number together, to the position of its errno
// value. The position counts from 0 over the arguments given to Point after the message number, in
// the order they are encoded. For number 1 of kMemoryFile the text lists function, step, message,
// system error, so the value is at position 3. The compiler does not link these rows to the calls:
// whoever adds, drops or reorders arguments at such a trace point must adjust its row too, or a
// different argument would be explained as a system error. A row can mark only one argument.
struct SystemErrorAt {
  Guid id;
  uint16_t number;
  int argument;
};

// The points whose number is the errno of a failed file, directory or lock
// call of the platform (see the arguments in docs/tracing.md).
constexpr SystemErrorAt kSystemErrors[] = {
    {ids::kFormData, 15, 0},    {ids::kFormData, 27, 2},    {ids::kFormData, 29, 2},
    {ids::kFormData, 31, 1},    {ids::kFormData, 32, 1},    {ids::kFormData, 33, 1},
    {ids::kFormData, 37, 1},    {ids::kDataHandler, 44, 0}, {ids::kDataHandler, 49, 0},
    {ids::kDataHandler, 50, 2}, {ids::kDataHandler, 52, 0}, {ids::kDataHandler, 54, 1},
    {ids::kMemoryFile, 1, 3},
};

}  // namespace

// Scans kSystemErrors for the exact point and returns the stored position. For kFormData, number
// 27 gives 2, number 15 gives 0, and number 10, which has no row, gives -1. The function sees only
// the identifier and the number, never the message, so it cannot tell whether that message really
// holds so many arguments or what type the one at that position has. A caller that indexes
// Message::arguments with the result has to check both itself.
int SystemErrorArgument(const Guid& id, uint16_t number) {
  for (const SystemErrorAt& at : kSystemErrors) {
    // Both parts must match, because numbers repeat between modules with unrelated meanings.
    // Number 50 of kDataHandler is the failed replacement of qtrw.dat and carries an errno at
    // position 2, while number 50 of kHandler is a flag that could not be set and has no row.
    // Matching on the number alone would mark an argument of the second point as a system error.
    if (at.id == id && at.number == number) return at.argument;
  }
  // The "none" value must be negative because 0 is a real answer: numbers 44, 49 and 52 of
  // kDataHandler carry the errno as their first argument. Callers should compare with 0 or -1
  // rather than test the result as a truth value, which would take -1 for a hit and 0 for a miss,
  // and should do so before converting it to an unsigned index.
  return -1;
}

// Scans kTexts for the pair and returns the literal, which the caller neither frees nor needs to
// copy while the module is loaded. With ids::kDataHandler and 40 it gives "install of the rules
// database starts", the words that follow "WAXDataHandler #40" in the example line in trace.h. The
// level plays no part in the search, so every use of one number within a module shares one text,
// and a number given a new meaning needs its row changed as well.
const char* TextOf(const Guid& id, uint16_t number) {
  for (const PointText& t : kTexts) {
    // The number is compared first because it is a plain integer test, so rows with another number
    // are passed over without comparing identifiers; swapping the two tests would not change the
    // result. The identifier still decides: a search for number 10 of kConfiguration meets the
    // number 10 rows of kEntryPoint, kResultConversion, kGlobalEventClient, kFormData and
    // kNetLocations first, and each fails on the identifier. As the first match is returned, a
    // second row for the same pair would never be used.
    if (t.number == number && t.id == id) return t.text;
  }
  // Reached after the whole table has been searched, either because the module has no rows at all
  // or because this number has none, as with 33 of kHandler. Null means "no text" and says nothing
  // about whether the module is known, so a caller can still have a name from ModuleName and must
  // check the two results separately. A new trace point without a row ends up here too, and its
  // message then has only the number and arguments to explain it.
  return nullptr;
}

}  // namespace vela::trace
