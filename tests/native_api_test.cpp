/*
 * native_api_test.cpp --
 *
 *	Unit tests of the functions the core library exports, called the way
 *	a native extension calls them: in an interpreter that has required
 *	the package "Ivra", on the records the functions hand out. The
 *	script-level view of the same interface is tested by native.test;
 *	here the C-level contracts are checked directly (client data and
 *	word vectors, reference counts, which optional records and
 *	namespaces get created, the raw layout of the function tables).
 */

#include <ivra.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifndef IVRA_TEST_PKG_ROOT
#error "IVRA_TEST_PKG_ROOT must name the build tree's package directory"
#endif

namespace {

/*
 * Tcl is set up once per process and finalised at the end, so that the
 * leak checker of the sanitizer build sees only what is really lost.
 */
class TclProcess : public ::testing::Environment {
public:
    void SetUp() override { Tcl_FindExecutable(nullptr); }
    void TearDown() override { Tcl_Finalize(); }
};

::testing::Environment *const tclProcess =
	::testing::AddGlobalTestEnvironment(new TclProcess);

/*
 * What the compiled test method was handed on its last call, and what
 * the delete callbacks were given.
 */
struct Call {
    ClientData clientData = nullptr;
    std::vector<std::string> words;
};
Call lastCall;
std::vector<ClientData> deleted;

int
RecordMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    lastCall.clientData = cd;
    lastCall.words.assign(objc, std::string());
    for (int i = 0; i < objc; i++) {
	lastCall.words[i] = Tcl_GetString(objv[i]);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

void
RecordDelete(ClientData cd)
{
    deleted.push_back(cd);
}

using Words = std::vector<std::string>;

/*
 * The fixture: a fresh interpreter with the package loaded from the
 * build tree.
 */
class NativeApi : public ::testing::Test {
protected:
    Tcl_Interp *interp = nullptr;

    void SetUp() override {
	lastCall = Call();
	deleted.clear();
	interp = Tcl_CreateInterp();
	ASSERT_EQ(TCL_OK, Tcl_Init(interp)) << Tcl_GetStringResult(interp);
	/* First on the path, so that an installed copy cannot win. */
	ASSERT_EQ(TCL_OK, Run("set auto_path [linsert $auto_path 0 {"
		IVRA_TEST_PKG_ROOT "}]; package require Ivra"))
		<< Tcl_GetStringResult(interp);
	root = IvraGetClass(interp, "::ivra::Object");
	meta = IvraGetClass(interp, "::ivra::Class");
	ASSERT_NE(nullptr, root);
	ASSERT_NE(nullptr, meta);
    }

    void TearDown() override {
	Tcl_DeleteInterp(interp);
    }

    int Run(const std::string &script) {
	return Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL);
    }

    /* Runs a script that must succeed and gives its result. */
    std::string Ok(const std::string &script) {
	int code = Run(script);
	std::string result = Tcl_GetStringResult(interp);
	EXPECT_EQ(TCL_OK, code) << script << ": " << result;
	return result;
    }

    std::string Result() {
	return Tcl_GetStringResult(interp);
    }

    /* The error code left in the interpreter, as catch would see it. */
    std::string ErrorCode() {
	Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
	Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
	Tcl_Obj *code = nullptr;
	Tcl_IncrRefCount(options);
	Tcl_IncrRefCount(key);
	Tcl_DictObjGet(nullptr, options, key, &code);
	std::string result = code ? Tcl_GetString(code) : "";
	Tcl_DecrRefCount(key);
	Tcl_DecrRefCount(options);
	return result;
    }

    /* Creates an object or class with a fresh (unreferenced) name value. */
    IvraObject *NewObject(const char *name, IvraClass *cl) {
	EXPECT_EQ(TCL_OK, IvraCreateObject(interp,
		Tcl_NewStringObj(name, -1), cl)) << Result();
	return IvraGetObject(interp, name);
    }
    IvraClass *NewClass(const char *name) {
	EXPECT_EQ(TCL_OK, IvraCreateClass(interp,
		Tcl_NewStringObj(name, -1), meta)) << Result();
	return IvraGetClass(interp, name);
    }

    IvraClass *root = nullptr;
    IvraClass *meta = nullptr;
};

/*
 * The core reads Tcl 8.6's internal records: an interpreter that says it
 * is another Tcl, with Tcl's own stub table, is refused at load.
 */
TEST(NativeInit, OnlyTcl86Will)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    ClientData table = nullptr;
    ASSERT_NE(nullptr, Tcl_PkgRequireEx(interp, "Tcl", "8.6", 0, &table));
    ASSERT_NE(nullptr, table);
    const std::string load = "load {" IVRA_TEST_PKG_ROOT
	    "/ivra1.0/libivra1.0.so} Ivra";
    for (const char *version : {"8.7", "8.60"}) {
	ASSERT_EQ(TCL_OK, Tcl_EvalEx(interp, "package forget Tcl", -1, 0));
	ASSERT_EQ(TCL_OK, Tcl_PkgProvideEx(interp, "Tcl", version, table));
	EXPECT_EQ(TCL_ERROR, Tcl_EvalEx(interp, load.c_str(), -1, 0));
	EXPECT_EQ(std::string("the object system reads the internal records "
		"of Tcl 8.6 and cannot run in Tcl ") + version,
		Tcl_GetStringResult(interp));
	EXPECT_EQ(std::string("IVRA INIT VERSION ") + version,
		Tcl_GetVar2(interp, "errorCode", nullptr, TCL_GLOBAL_ONLY));
	EXPECT_EQ(nullptr, Tcl_FindNamespace(interp, "::ivra", nullptr, 0));
    }
    Tcl_DeleteInterp(interp);
}

/*
 * A value held by the caller comes back with the reference count it had;
 * a value nobody holds is taken over and released (the sanitizer build
 * reports a use after free or a leak otherwise).
 */
TEST_F(NativeApi, CreateObjectAtGlobalLevelAndFindIt)
{
    Tcl_Obj *name = Tcl_NewStringObj("x", -1);
    Tcl_IncrRefCount(name);
    ASSERT_EQ(TCL_OK, IvraCreateObject(interp, name, root)) << Result();
    int refs = name->refCount;
    Tcl_DecrRefCount(name);
    EXPECT_EQ(1, refs);

    IvraObject *x = IvraGetObject(interp, "x");
    ASSERT_NE(nullptr, x);
    EXPECT_STREQ("::x", Tcl_GetString(x->nameObj));
    EXPECT_EQ(x, IvraGetObject(interp, "::x"));
    EXPECT_EQ(root, x->objClass);
    EXPECT_EQ(nullptr, IvraIsClass(interp, x));
    EXPECT_EQ(nullptr, IvraGetClass(interp, "x"));

    EXPECT_NE(nullptr, NewObject("y", root));
}

TEST_F(NativeApi, CreateClassWithAMetaclass)
{
    IvraClass *k = NewClass("K");
    ASSERT_NE(nullptr, k);
    EXPECT_STREQ("::K", Tcl_GetString(k->object.nameObj));
    EXPECT_EQ(meta, k->object.objClass);
    EXPECT_EQ(k, IvraIsClass(interp, &k->object));
    EXPECT_EQ(k, IvraIsClass(nullptr, &k->object));	/* interp unused */
    EXPECT_EQ(&k->object, IvraGetObject(interp, "K"));

    Ok("::ivra::Class create M -superclass ::ivra::Class");
    IvraClass *m = IvraGetClass(interp, "M");
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(TCL_OK, IvraCreateClass(interp, Tcl_NewStringObj("L", -1), m));
    IvraClass *l = IvraGetClass(interp, "L");
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(m, l->object.objClass);

    IvraObject *inst = NewObject("inst", k);
    ASSERT_NE(nullptr, inst);
    EXPECT_EQ(k, inst->objClass);
}

TEST_F(NativeApi, LookupsOfNamesThatAreNoObjects)
{
    Ok("proc plain {} {}; namespace eval ::justns {}");
    for (const char *name : {"plain", "nosuch", "::justns", "", "::"}) {
	EXPECT_EQ(nullptr, IvraGetObject(interp, name)) << name;
	EXPECT_EQ(nullptr, IvraGetClass(interp, name)) << name;
    }
    EXPECT_EQ(nullptr, IvraIsClass(interp, nullptr));
    Ok("namespace import ::ivra::Object");
    EXPECT_EQ(&root->object, IvraGetObject(interp, "Object"));
}

TEST_F(NativeApi, CreateReturnsTheCodeAndMessageOfCreate)
{
    Ok("::ivra::Class create F; F instproc init {} {error {no init}}");
    IvraClass *f = IvraGetClass(interp, "F");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(TCL_ERROR, IvraCreateObject(interp,
	    Tcl_NewStringObj("f", -1), f));
    EXPECT_EQ("no init", Result());
}

TEST_F(NativeApi, DeleteSendsDestroy)
{
    Ok("::ivra::Class create K; K instproc destroy args {"
	    "lappend ::log [::ivra::self]; ::ivra::next}");
    IvraClass *k = IvraGetClass(interp, "K");
    IvraObject *o = NewObject("o", k);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(TCL_OK, IvraDeleteObject(interp, o)) << Result();
    EXPECT_EQ("::o", Ok("set ::log"));
    EXPECT_EQ(nullptr, IvraGetObject(interp, "o"));
    EXPECT_EQ(TCL_OK, IvraDeleteClass(interp, k)) << Result();
    EXPECT_EQ(nullptr, IvraGetObject(interp, "K"));

    Ok("::ivra::Object create d; d proc destroy {} {error refused}");
    IvraObject *d = IvraGetObject(interp, "d");
    EXPECT_EQ(TCL_ERROR, IvraDeleteObject(interp, d));
    EXPECT_EQ("refused", Result());
    EXPECT_EQ(d, IvraGetObject(interp, "d"));
}

/*
 * Without client data of its own a method gets the receiving object and
 * the words from the method name on; with client data it gets that and
 * every word, the object's command word as written first.
 */
TEST_F(NativeApi, PerObjectMethodsAndTheirCallingConventions)
{
    IvraObject *o = NewObject("o", root);
    ASSERT_NE(nullptr, o);
    ASSERT_EQ(nullptr, o->objNamespace);

    IvraAddPMethod(interp, o, "plain", RecordMethod, nullptr, nullptr);
    EXPECT_NE(nullptr, o->objNamespace);
    EXPECT_EQ("1", Ok("namespace exists ::o"));
    EXPECT_EQ("::o::plain", Ok("namespace which -command ::o::plain"));
    Ok("o plain a b");
    EXPECT_EQ(static_cast<ClientData>(o), lastCall.clientData);
    EXPECT_EQ((Words{"plain", "a", "b"}), lastCall.words);

    int tag = 0;
    IvraAddPMethod(interp, o, "own", RecordMethod, &tag, RecordDelete);
    Ok("o own a");
    EXPECT_EQ(static_cast<ClientData>(&tag), lastCall.clientData);
    EXPECT_EQ((Words{"o", "own", "a"}), lastCall.words);

    EXPECT_NE(TCL_OK, Run("::ivra::Object create p; p own"));
    EXPECT_EQ("p: unable to dispatch method 'own'", Result());

    /* Replacing a method releases the old one's client data. */
    int tag2 = 0;
    IvraAddPMethod(interp, o, "own", RecordMethod, &tag2, RecordDelete);
    EXPECT_EQ((std::vector<ClientData>{&tag}), deleted);
    Ok("o own");
    EXPECT_EQ(static_cast<ClientData>(&tag2), lastCall.clientData);

    /* So does destroying the object. */
    EXPECT_EQ(TCL_OK, IvraDeleteObject(interp, o));
    EXPECT_EQ((std::vector<ClientData>{&tag, &tag2}), deleted);
}

TEST_F(NativeApi, InstanceMethodsReachEveryInstance)
{
    IvraClass *k = NewClass("K");
    IvraObject *early = NewObject("early", k);
    ASSERT_NE(nullptr, early);

    IvraAddIMethod(interp, k, "plain", RecordMethod, nullptr, nullptr);
    EXPECT_EQ("::ivra::classes::K::plain",
	    Ok("namespace which -command ::ivra::classes::K::plain"));
    EXPECT_EQ(nullptr, early->objNamespace);
    Ok("early plain x");
    EXPECT_EQ(static_cast<ClientData>(early), lastCall.clientData);
    EXPECT_EQ((Words{"plain", "x"}), lastCall.words);

    IvraObject *late = NewObject("late", k);
    Ok("late plain");
    EXPECT_EQ(static_cast<ClientData>(late), lastCall.clientData);

    int tag = 0;
    IvraAddIMethod(interp, k, "own", RecordMethod, &tag, RecordDelete);
    Ok("namespace eval ::elsewhere {::late own 1 2}");
    EXPECT_EQ(static_cast<ClientData>(&tag), lastCall.clientData);
    EXPECT_EQ((Words{"::late", "own", "1", "2"}), lastCall.words);

    /* Destroying the class releases its methods' client data. */
    Ok("early destroy; late destroy; K destroy");
    EXPECT_EQ((std::vector<ClientData>{&tag}), deleted);
}

/*
 * A method that has nowhere to go is not dropped in silence: its delete
 * procedure releases the client data and the interpreter result says why.
 */
TEST_F(NativeApi, MethodsWithoutANamespaceReleaseTheirClientData)
{
    IvraClass *k = NewClass("K");
    Ok("namespace delete ::ivra::classes::K");
    int tag = 0;
    IvraAddIMethod(interp, k, "im", RecordMethod, &tag, RecordDelete);
    EXPECT_EQ((std::vector<ClientData>{&tag}), deleted);
    EXPECT_EQ("can't define method \"im\": the method namespace of ::K "
	    "was deleted", Result());
    EXPECT_EQ("IVRA METHOD NAMESPACE im", ErrorCode());

    Ok("::ivra::Object create o; o set a 1; namespace eval ::o {variable b 2}");
    IvraObject *o = IvraGetObject(interp, "o");
    int tag2 = 0;
    IvraAddPMethod(interp, o, "pm", RecordMethod, &tag2, RecordDelete);
    EXPECT_EQ((std::vector<ClientData>{&tag, &tag2}), deleted);
    EXPECT_EQ("Can't copy varTable variable to new namespace", Result());
    EXPECT_EQ(nullptr, o->objNamespace);

    /* Without a delete procedure there is nothing to call. */
    IvraAddIMethod(interp, k, "im", RecordMethod, &tag, nullptr);
    EXPECT_EQ(2u, deleted.size());
}

/*
 * Removal answers 0 both when it removed a method (Tcl's code of the
 * deletion) and when there was nothing to remove; what tells them apart
 * is the method being gone and its delete callback having run.
 */
TEST_F(NativeApi, RemovingMethods)
{
    IvraClass *k = NewClass("K");
    IvraObject *bare = NewObject("bare", k);
    EXPECT_EQ(0, IvraRemovePMethod(interp, bare, "m"));
    EXPECT_EQ(nullptr, bare->objNamespace);
    EXPECT_EQ("0", Ok("namespace exists ::bare"));

    IvraObject *o = NewObject("o", k);
    int tag = 0;
    IvraAddPMethod(interp, o, "pm", RecordMethod, &tag, RecordDelete);
    IvraAddIMethod(interp, k, "im", RecordMethod, nullptr, nullptr);
    EXPECT_EQ(0, IvraRemovePMethod(interp, o, "nosuch"));
    EXPECT_EQ(0, IvraRemovePMethod(interp, o, "im"));	/* not o's own */
    Ok("o im");

    EXPECT_EQ(0, IvraRemovePMethod(interp, o, "pm"));
    EXPECT_EQ((std::vector<ClientData>{&tag}), deleted);
    EXPECT_NE(TCL_OK, Run("o pm"));
    EXPECT_EQ(0, IvraRemovePMethod(interp, o, "pm"));

    Ok("o proc tclproc {} {return 1}");
    EXPECT_EQ(0, IvraRemovePMethod(interp, o, "tclproc"));
    EXPECT_NE(TCL_OK, Run("o tclproc"));

    EXPECT_EQ(0, IvraRemoveIMethod(interp, k, "im"));
    EXPECT_NE(TCL_OK, Run("o im"));
    EXPECT_EQ("o: unable to dispatch method 'im'", Result());
    EXPECT_EQ(0, IvraRemoveIMethod(interp, k, "im"));
    /* The root class's methods are not a subclass's to remove. */
    EXPECT_EQ(0, IvraRemoveIMethod(interp, k, "set"));
    EXPECT_EQ("1", Ok("o set v 1"));
}

TEST_F(NativeApi, ClientDataWithoutAndWithTheOptionalRecord)
{
    IvraClass *k = NewClass("K");
    IvraObject *o = NewObject("o", k);
    EXPECT_EQ(nullptr, IvraGetObjClientData(nullptr));
    EXPECT_EQ(nullptr, IvraGetClassClientData(nullptr));
    EXPECT_EQ(nullptr, IvraGetObjClientData(o));
    EXPECT_EQ(nullptr, o->extras);
    EXPECT_EQ(nullptr, IvraGetClassClientData(k));
    EXPECT_EQ(nullptr, k->extras);

    int a = 0, b = 0;
    IvraSetObjClientData(o, &a);
    ASSERT_NE(nullptr, o->extras);
    EXPECT_EQ(static_cast<ClientData>(&a), IvraGetObjClientData(o));

    /* A class keeps its class data apart from the data of its object part. */
    IvraSetClassClientData(k, &b);
    EXPECT_EQ(static_cast<ClientData>(&b), IvraGetClassClientData(k));
    EXPECT_EQ(nullptr, IvraGetObjClientData(&k->object));
    EXPECT_EQ(nullptr, k->object.extras);

    IvraSetObjClientData(o, nullptr);
    EXPECT_EQ(nullptr, IvraGetObjClientData(o));
}

/* A Tcl value that lives as long as the test needs it. */
class Value {
public:
    explicit Value(const char *s) : obj_(Tcl_NewStringObj(s, -1)) {
	Tcl_IncrRefCount(obj_);
    }
    ~Value() { Tcl_DecrRefCount(obj_); }
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    operator Tcl_Obj *() const { return obj_; }
private:
    Tcl_Obj *obj_;
};

std::string
Str(Tcl_Obj *value)
{
    return value == nullptr ? "<null>" : Tcl_GetString(value);
}

TEST_F(NativeApi, InstanceVariablesOfAnObjectWithoutNamespace)
{
    IvraObject *o = NewObject("o", root);
    Value x("x"), five("5"), elem("a(k)"), a("a"), k("k"), j("j"), v("v"),
	    w("w"), nosuch("nosuch");

    EXPECT_EQ("5", Str(IvraOSetInstVar(o, interp, x, five, 0)));
    EXPECT_EQ(nullptr, o->objNamespace);
    EXPECT_NE(nullptr, o->privateVarTable);
    EXPECT_EQ("5", Ok("o set x"));
    EXPECT_EQ("5", Str(IvraOGetInstVar(o, interp, x, 0)));

    /* One-name forms parse an element name; the two-part forms take it
     * apart already. */
    EXPECT_EQ("v", Str(IvraOSetInstVar(o, interp, elem, v, 0)));
    EXPECT_EQ("v", Str(IvraOGetInstVar2(o, interp, a, k, 0)));
    EXPECT_EQ("w", Str(IvraOSetInstVar2(o, interp, a, j, w, 0)));
    EXPECT_EQ("w", Ok("o set a(j)"));

    /* Failures: null, and a message only when asked for. */
    Tcl_SetObjResult(interp, Tcl_NewStringObj("before", -1));
    EXPECT_EQ(nullptr, IvraOGetInstVar(o, interp, nosuch, 0));
    EXPECT_EQ("before", Result());
    EXPECT_EQ(nullptr, IvraOGetInstVar(o, interp, nosuch, TCL_LEAVE_ERR_MSG));
    EXPECT_EQ("can't read \"nosuch\": no such variable", Result());
    EXPECT_EQ(nullptr, IvraOGetInstVar2(o, interp, a, nullptr,
	    TCL_LEAVE_ERR_MSG));
    EXPECT_EQ("can't read \"a\": variable is array", Result());

    EXPECT_EQ(TCL_OK, IvraUnsetInstVar2(o, interp, "a", "k",
	    TCL_LEAVE_ERR_MSG));
    EXPECT_EQ("0", Ok("o exists a(k)"));
    EXPECT_EQ(TCL_ERROR, IvraUnsetInstVar2(o, interp, "a", "k",
	    TCL_LEAVE_ERR_MSG));
    EXPECT_EQ("can't unset \"a(k)\": no such element in array", Result());
    EXPECT_EQ(TCL_OK, IvraUnsetInstVar2(o, interp, "a", nullptr, 0));
    EXPECT_EQ("0", Ok("o exists a"));
}

/*
 * With a namespace the variables are the namespace's, and only those:
 * a global variable of the same name is not found.
 */
TEST_F(NativeApi, InstanceVariablesLiveInTheObjectsNamespace)
{
    IvraObject *o = NewObject("o", root);
    Value x("x"), y("y"), g("g"), one("1"), two("2");
    IvraOSetInstVar(o, interp, x, one, 0);
    IvraRequireObjNamespace(interp, o);
    ASSERT_NE(nullptr, o->objNamespace);
    EXPECT_STREQ("1", Tcl_GetVar2(interp, "::o::x", nullptr, TCL_GLOBAL_ONLY));

    EXPECT_EQ("2", Str(IvraOSetInstVar(o, interp, y, two, 0)));
    EXPECT_STREQ("2", Tcl_GetVar2(interp, "::o::y", nullptr, TCL_GLOBAL_ONLY));

    Ok("set ::g global");
    EXPECT_EQ(nullptr, IvraOGetInstVar(o, interp, g, 0));
    EXPECT_EQ(TCL_ERROR, IvraUnsetInstVar2(o, interp, "g", nullptr, 0));
    EXPECT_EQ("global", Ok("set ::g"));
}

/*
 * A test command that works on the object ::o from inside a procedure:
 * "probe set name value", "probe instvar name ?local?".
 */
int
ProbeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    IvraObject *o = IvraGetObject(interp, "::o");
    std::string op = objc > 1 ? Tcl_GetString(objv[1]) : "";
    if (o == nullptr || objc < 3) {
	Tcl_SetResult(interp, const_cast<char *>("bad probe"), TCL_STATIC);
	return TCL_ERROR;
    }
    if (op == "set" && objc == 4) {
	return IvraOSetInstVar(o, interp, objv[2], objv[3], TCL_LEAVE_ERR_MSG)
		? TCL_OK : TCL_ERROR;
    }
    return IvraInstVar(o, interp, Tcl_GetString(objv[2]),
	    objc == 4 ? Tcl_GetString(objv[3]) : nullptr);
}

TEST_F(NativeApi, InstanceVariablesLeaveTheCallersFrameAlone)
{
    NewObject("o", root);
    Tcl_CreateObjCommand(interp, "probe", ProbeCmd, nullptr, nullptr);
    Ok("proc t {} {set x local; probe set x inst; list $x [info locals]}");
    EXPECT_EQ("local x", Ok("t"));
    EXPECT_EQ("inst", Ok("o set x"));
}

TEST_F(NativeApi, InstVarLinksALocalOfTheCallingProcedure)
{
    IvraObject *o = NewObject("o", root);
    Tcl_CreateObjCommand(interp, "probe", ProbeCmd, nullptr, nullptr);
    Ok("o set x 1");
    Ok("proc t {} {probe instvar x lx; set r $lx; set lx 9; return $r}");
    EXPECT_EQ("1", Ok("t"));
    EXPECT_EQ("9", Ok("o set x"));

    EXPECT_EQ(TCL_ERROR, IvraInstVar(o, interp, "x", nullptr));
    EXPECT_EQ("instvar used on ::o, but callstack is not in procedure scope",
	    Result());
}

/*
 * The error helpers: every one returns TCL_ERROR and leaves its message
 * (IvraErrInProc a line of error information) in the interpreter.
 */
TEST_F(NativeApi, ErrorHelpersBuildTheirMessages)
{
    Value objName("::o"), method("::o::m");
    char scratch[] = "volatile";
    char *const none = nullptr;
    struct Case {
	const char *what;
	std::function<int()> call;
	const char *want;
    };
    const Case cases[] = {
	{"static", [&] { return IvraErrMsg(interp, "static", TCL_STATIC); },
		"static"},
	{"volatile", [&] {
		int code = IvraErrMsg(interp, scratch, TCL_VOLATILE);
		std::strcpy(scratch, "changed!");
		return code;
	    }, "volatile"},
	{"dynamic", [&] {
		char *text = static_cast<char *>(ckalloc(8));
		std::strcpy(text, "dynamic");
		return IvraErrMsg(interp, text, TCL_DYNAMIC);
	    }, "dynamic"},
	{"pieces", [&] { return IvraVarErrMsg(interp, "a", "b c", "d", none); },
		"ab cd"},
	{"no pieces", [&] {
		Tcl_SetResult(interp, const_cast<char *>("old"), TCL_STATIC);
		return IvraVarErrMsg(interp, none);
	    }, ""},
	{"argcnt", [&] { return IvraObjErrArgCnt(interp, objName, "exists var"); },
		"wrong # args: should be {::o exists var}"},
	{"argcnt without name",
		[&] { return IvraObjErrArgCnt(interp, nullptr, "desc"); },
		"wrong # args: should be {desc}"},
	{"argcnt without description",
		[&] { return IvraObjErrArgCnt(interp, objName, nullptr); },
		"wrong # args: should be {::o }"},
	{"badval", [&] { return IvraErrBadVal(interp, "a class", "K"); },
		"expected a class but got K"},
	{"badval with a space",
		[&] { return IvraErrBadVal(interp, "a class", "two words"); },
		"expected a class but got {two words}"},
	{"badval empty", [&] { return IvraErrBadVal(interp, "a list", ""); },
		"expected a list but got {}"},
	{"type", [&] { return IvraObjErrType(interp, method, "Class"); },
		"'::o::m' method should be called on 'Class'"},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(TCL_ERROR, c.call()) << c.what;
	EXPECT_EQ(c.want, Result()) << c.what;
    }
}

TEST_F(NativeApi, ErrInProcAddsOneTraceLinePerCall)
{
    Value objName("::o"), clName("::C");
    Tcl_ResetResult(interp);
    Tcl_SetResult(interp, const_cast<char *>("failed"), TCL_STATIC);
    EXPECT_EQ(TCL_ERROR, IvraErrInProc(interp, objName, clName, "m"));
    EXPECT_EQ(TCL_ERROR, IvraErrInProc(interp, objName, nullptr, "n"));
    EXPECT_EQ("failed", Result());

    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Value key("-errorinfo");
    Tcl_Obj *info = nullptr;
    Tcl_DictObjGet(nullptr, options, key, &info);
    EXPECT_EQ("failed\n    ::o ::C->m\n    ::o->n", Str(info));
    Tcl_DecrRefCount(options);
}

TEST_F(NativeApi, DeprecationNoticeGoesToStandardError)
{
    ::testing::internal::CaptureStderr();
    int last = IvraDeprecatedMsg("old", "new");
    int lastNoNew = IvraDeprecatedMsg("gone", nullptr);
    EXPECT_EQ("**\n**\n** The command/method <old> is deprecated.\n"
	    "** Use <new> instead.\n**\n"
	    "**\n**\n** The command/method <gone> is deprecated.\n**\n",
	    ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(3, last);
    EXPECT_EQ(3, lastNoNew);
}

#ifdef IVRA_USE_MALLOC
/*
 * The sanitizer build routes the core's records through malloc, whose
 * calls the sanitizer's allocator hooks count.
 */
extern "C" int __sanitizer_install_malloc_and_free_hooks(
	void (*mallocHook)(const volatile void *, size_t),
	void (*freeHook)(const volatile void *));

bool countingMallocs = false;
long mallocs = 0;

void
CountMalloc(const volatile void *, size_t)
{
    if (countingMallocs) {
	mallocs++;
    }
}

void
IgnoreFree(const volatile void *)
{
}
#endif

/*
 * Calls that end before their method's body, by a failing pre-condition
 * or a guard that fails (the call then goes on to the method), and calls
 * through filters and mixins allocate nothing in the core once warm. Each
 * loop runs once to warm Tcl's own caches, then is counted.
 */
TEST_F(NativeApi, CallsEndingBeforeTheMethodBodyAllocateNothing)
{
#ifndef IVRA_USE_MALLOC
    GTEST_SKIP() << "counted in the sanitizer build, where records come "
	    "from malloc";
#else
    static bool installed = __sanitizer_install_malloc_and_free_hooks(
	    CountMalloc, IgnoreFree) != 0;
    ASSERT_TRUE(installed);
    Ok("namespace import ivra::*; Class create K"
	    "; K instproc c {} {return c} {{0}} {}; K create checked"
	    "; checked check pre"
	    "; K instproc m {} {return m}; K instproc f args {next}"
	    "; set on 0; K create guarded; guarded filter {{f {$::on}}}"
	    "; Class create M; M instproc m {} {next}"
	    "; K create mixed; mixed mixin M");
    for (const char *call : {"catch {checked c}", "guarded m", "mixed m"}) {
	std::string script = "for {set i 0} {$i < 200} {incr i} {";
	Value loop((script + call + "}").c_str());
	ASSERT_EQ(TCL_OK, Tcl_EvalObjEx(interp, loop, 0)) << Result();
	mallocs = 0;
	countingMallocs = true;
	int code = Tcl_EvalObjEx(interp, loop, 0);
	countingMallocs = false;
	EXPECT_EQ(TCL_OK, code) << Result();
	EXPECT_LT(mallocs, 20) << call;
    }
#endif
}

/*
 * The function tables: a header of magic number and hooks, then one
 * pointer-sized slot per number. Each slot holds the function exported
 * under that name (null while the function is not part of the build), or
 * null when the slot is empty.
 */
void *
Slot(const void *table, size_t firstSlot, size_t i)
{
    void *fn;
    std::memcpy(&fn, static_cast<const char *>(table) + firstSlot
	    + i * sizeof(void *), sizeof fn);
    return fn;
}

void
ExpectSlots(const void *table, size_t firstSlot,
	const std::vector<const char *> &names)
{
    for (size_t i = 0; i < names.size(); i++) {
	void *want = names[i] ? dlsym(RTLD_DEFAULT, names[i]) : nullptr;
	EXPECT_EQ(want, Slot(table, firstSlot, i))
		<< "slot " << i << " " << (names[i] ? names[i] : "(empty)");
    }
}

TEST_F(NativeApi, StubTablesHoldTheFunctionsInSlotOrder)
{
    const std::vector<const char *> publicSlots = {
	"Ivra_Init", nullptr, "IvraIsClass", nullptr, "IvraGetObject",
	"IvraGetClass", "IvraCreateObject", nullptr, "IvraCreateClass",
	"IvraDeleteObject", "IvraDeleteClass", "IvraAddPMethod",
	"IvraAddIMethod", "IvraRemovePMethod", "IvraRemoveIMethod",
	"IvraOSetInstVar", "IvraOGetInstVar", "IvraInstVar", nullptr,
	"IvraOSetInstVar2", "IvraOGetInstVar2", "IvraUnsetInstVar2",
	"Ivra_TraceObjCmd",
    };
    const std::vector<const char *> internalSlots = {
	"IvraErrMsg", "IvraVarErrMsg", "IvraErrInProc", "IvraObjErrArgCnt",
	"IvraErrBadVal", "IvraObjErrType", "IvraStackTrace",
	"IvraCallStackTrace", nullptr, nullptr, "IvraRemoveClasses",
	"IvraAddClass", "IvraComputePrecedence", "IvraComputeDependents",
	"IvraDeprecatedMsg", "IvraSetObjClientData", "IvraGetObjClientData",
	"IvraSetClassClientData", "IvraGetClassClientData",
	"IvraRequireObjectOpt", "IvraRequireClassOpt",
	"IvraRequireObjNamespace",
    };
    constexpr size_t first = offsetof(IvraStubs, ivra_Init);
    static_assert(offsetof(IvraIntStubs, ivraErrMsg) == first,
	    "both tables have the same header");
    static_assert(sizeof(IvraStubs) == first + 23 * sizeof(void *),
	    "23 public slots");
    static_assert(sizeof(IvraIntStubs) == first + 22 * sizeof(void *),
	    "22 internal slots");

    const IvraStubs *pub = static_cast<const IvraStubs *>(
	    dlsym(RTLD_DEFAULT, "ivraStubs"));
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(IVRA_STUBS_MAGIC, pub->magic);
    EXPECT_EQ(static_cast<int>(0xFCA3BACFU), pub->magic);
    ASSERT_NE(nullptr, pub->hooks);
    const IvraIntStubs *internal = pub->hooks->ivraIntStubs;
    ASSERT_NE(nullptr, internal);
    EXPECT_EQ(IVRA_STUBS_MAGIC, internal->magic);
    EXPECT_EQ(nullptr, internal->hooks);

    ExpectSlots(pub, first, publicSlots);
    ExpectSlots(internal, first, internalSlots);
    EXPECT_NE(nullptr, Slot(pub, first, 0));	/* the entry point is there */
}

} // namespace
