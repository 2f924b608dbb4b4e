/*
 * Checks how workflow documents are read, completed and written. The reading tests pass JSON text
 * through Parse, flatten the resulting entity into one line with Describe and compare that line
 * with the expected one, so a field that should have stayed empty shows up as well. The writing
 * tests build entities directly, compare the whole output of Serialize, then feed it back through
 * Parse to show that the format survives the round trip. The last test changes one entity in place
 * and asks it again whether it needs authentication.
 */
#include "signin/foundation/workflow_entity.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo::kvl::internal {
namespace {

// An absent record gives no text at all, while a present record of zeros gives " initial=0x0". The
// tests need that difference, because an empty dimensions object reads as a record and a broken
// one as none.
std::string Dimensions(const char* name, const WorkflowDimensions* dimensions) {
  if (!dimensions)
    return "";
  return std::string(" ") + name + "=" + std::to_string(dimensions->GetWidth()) + "x" +
         std::to_string(dimensions->GetHeight());
}

// Every field that differs from a fresh entity, in a fixed order, so that one
// text compares a whole entity.
std::string Describe(const WorkflowEntity& e) {
  std::string out;
  // Skips empty values, so a missing member, a JSON null and an empty string all look the same in
  // the expected texts.
  auto text = [&out](const char* name, const std::string& value) {
    if (!value.empty())
      out += std::string(" ") + name + "=" + value;
  };
  text("type", e.GetType());
  text("version", e.GetVersion());
  text("id", e.GetId());
  text("instanceId", e.GetInstanceId());
  text("entryUrl", e.GetEntryUrl());
  text("unauthenticatedEntryUrl", e.GetUnauthenticatedEntryUrl());
  text("interceptUrl", e.GetInterceptUrl());
  if (e.IsChainedWorkflow())
    out += " chained";
  // ABORT is left out like an empty text; the other values appear as their number, so RETRY reads
  // " onAbort=2".
  if (e.GetOnAbort() != WorkflowAbortAction::ABORT)
    out += " onAbort=" + std::to_string(static_cast<int>(e.GetOnAbort()));
  // Unlike the plain texts, the three parts are printed even when empty: an initialAuth without a
  // client id gives " auth=/s/token".
  if (const InitialAuth* auth = e.GetInitialAuth())
    out += " auth=" + auth->GetClientId() + "/" + auth->GetScope() + "/" + auth->GetResponseType();
  text("content", e.GetInitialContent());
  out += Dimensions("initial", e.GetInitialDimensions());
  out += Dimensions("min", e.GetMinDimensions());
  out += Dimensions("max", e.GetMaxDimensions());
  // Recurses into the nested workflow and closes it with " }", so a nested entity with nothing set
  // still shows as " post{ }" and differs from an absent one.
  if (const auto& post = e.GetPostAuthWorkflow())
    out += " post{" + Describe(*post) + " }";
  return out;
}

TEST(WorkflowEntity, ReadsDocumentsLenientlyWhereTheFormatAllows) {
  // An empty expected text and a null one mean different things: "" is a successful read that
  // leaves every field at its default, null is a failed read.
  struct Case {
    const char* json;
    const char* expected;  // null: the read fails
  };
  // The first case also carries two members the entity has no field for, which must not disturb
  // the read. In the dimensions cases a missing side counts as 0, so a lone width of 1600 gives
  // 1600x0. 2147483648 is one more than an int32_t holds and drops the record, -2147483648 just
  // fits, and 1.9 is cut to 1.
  const Case cases[] = {
      {R"({"type":"T","id":"i","instanceId":"n","version":"1","entryUrl":"e",)"
       R"("unauthenticatedEntryUrl":"u","interceptUrl":"c","initialContent":"<p>",)"
       R"("retryOnAbort":true,"workflowIdCode":6})",
       " type=T version=1 id=i instanceId=n entryUrl=e unauthenticatedEntryUrl=u interceptUrl=c "
       "content=<p>"},
      // onAbort: case does not matter; anything unknown and a missing member are ABORT.
      {R"({"onAbort":"retry"})", " onAbort=2"},
      {R"({"onAbort":"Continue"})", " onAbort=1"},
      {R"({"onAbort":"Abort"})", ""},
      {R"({"onAbort":"later"})", ""},
      {R"({"onAbort":null})", ""},
      {R"({"onAbort":{}})", nullptr},
      // Scalars read as their JSON text; null as empty; objects and arrays fail the read.
      {R"({"version":2,"id":true,"type":null})", " version=2 id=true"},
      {R"({"type":{}})", nullptr},
      {R"({"interceptUrl":["c"]})", nullptr},
      {R"({"initialContent":{"html":"x"}})", nullptr},
      // chainedWorkflow: a number counts unless zero, text fails the read.
      {R"({"chainedWorkflow":1})", " chained"},
      {R"({"chainedWorkflow":0})", ""},
      {R"({"chainedWorkflow":null})", ""},
      {R"({"chainedWorkflow":"true"})", nullptr},
      // initialAuth: only an object counts; a broken one is left out.
      {R"({"initialAuth":{"clientId":"c","scope":"s"}})", " auth=c/s/token"},
      {R"({"initialAuth":{"clientId":"c","scope":"s","responseType":"code"}})", " auth=c/s/code"},
      {R"({"initialAuth":{"scope":"s"}})", " auth=/s/token"},
      {R"({"initialAuth":"clientId=c","id":"i"})", " id=i"},
      {R"({"initialAuth":{"clientId":{"x":1},"scope":"s"},"id":"i"})", " id=i"},
      // Dimensions: a record that does not convert is left out, the document still reads.
      {R"({"initialDimensions":{"width":"800","height":600},"id":"i"})", " id=i"},
      {R"({"initialDimensions":{}})", " initial=0x0"},
      {R"({"minDimensions":{"width":400,"height":300},"maxDimensions":{"width":1600}})",
       " min=400x300 max=1600x0"},
      {R"({"maxDimensions":{"width":2147483648,"height":1}})", ""},
      {R"({"maxDimensions":{"width":-2147483648,"height":1.9}})", " max=-2147483648x1"},
      {R"({"initialDimensions":[800,600]})", ""},
      // The root.
      {"null", ""},
      {"{}", ""},
      {"", nullptr},
      {"[]", nullptr},
      {"42", nullptr},
      {R"("text")", nullptr},
      {R"({"type":)", nullptr},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::shared_ptr<WorkflowEntity> entity = WorkflowEntity::Parse(c.json, ok);
    // A failed read has to give both signs, a false flag and a null entity. The loop then moves
    // on, since there is nothing for Describe to dereference.
    if (!c.expected) {
      EXPECT_FALSE(ok) << c.json;
      EXPECT_EQ(entity, nullptr) << c.json;
      continue;
    }
    ASSERT_TRUE(ok) << c.json;
    ASSERT_NE(entity, nullptr) << c.json;
    EXPECT_EQ(Describe(*entity), c.expected) << c.json;
  }
}

TEST(WorkflowEntity, CompletesANestedWorkflowFromTheDocumentAroundIt) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // In the first case the nested 1x2 initial size gives way to the outer 800x600, but the nested
  // minimum of 3x4 stays because the outer document has none to put in its place. The last case
  // shows the order of completion: the innermost level gets id B but not type A, so it was
  // completed before the middle level received its type from the root.
  const Case cases[] = {
      // Identity and intercept address inherited when empty, dimensions always replaced,
      // entry, authentication, content and the chain flag never inherited.
      {R"({"type":"T","id":"i","instanceId":"n","version":"1","interceptUrl":"c",)"
       R"("entryUrl":"e","unauthenticatedEntryUrl":"u","chainedWorkflow":true,)"
       R"("initialContent":"x","initialAuth":{"clientId":"c","scope":"s"},)"
       R"("initialDimensions":{"width":800,"height":600},"maxDimensions":{"width":900,"height":700},)"
       R"("onAbort":"RETRY",)"
       R"("postAuthWorkflow":{"entryUrl":"e2","initialDimensions":{"width":1,"height":2},)"
       R"("minDimensions":{"width":3,"height":4}}})",
       " type=T version=1 id=i instanceId=n entryUrl=e unauthenticatedEntryUrl=u interceptUrl=c "
       "chained onAbort=2 auth=c/s/token content=x initial=800x600 max=900x700 post{ type=T "
       "version=1 id=i instanceId=n entryUrl=e2 interceptUrl=c onAbort=2 initial=800x600 "
       "min=3x4 max=900x700 }"},
      // Its own values stay.
      {R"({"type":"T","id":"i","onAbort":"CONTINUE","postAuthWorkflow":)"
       R"({"type":"T2","id":"i2","instanceId":"n2","version":"2","interceptUrl":"c2",)"
       R"("onAbort":"retry"}})",
       " type=T id=i onAbort=1 post{ type=T2 version=2 id=i2 instanceId=n2 interceptUrl=c2 "
       "onAbort=2 }"},
      // An "onAbort" member of its own, even an unknown one, is not replaced.
      {R"({"onAbort":"RETRY","postAuthWorkflow":{"onAbort":"x"}})", " onAbort=2 post{ }"},
      // A nested document that does not read, or is no object, is left out.
      {R"({"id":"i","postAuthWorkflow":{"type":["T"]}})", " id=i"},
      {R"({"id":"i","postAuthWorkflow":"{}"})", " id=i"},
      // Each level is completed from the level around it as that level was read.
      {R"({"type":"A","postAuthWorkflow":{"id":"B","postAuthWorkflow":{}}})",
       " type=A post{ type=A id=B post{ id=B } }"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const auto entity = WorkflowEntity::Parse(c.json, ok);
    // Every document in this table must read, including those whose nested part is broken: such a
    // part costs only the nested workflow, not the document.
    ASSERT_TRUE(ok) << c.json;
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(Describe(*entity), c.expected) << c.json;
  }
}

TEST(WorkflowEntity, NestingBeyondTheReadersDepthLimitFailsWithoutHarm) {
  // Wraps an empty object `depth` times: nested(2) is
  // {"postAuthWorkflow":{"postAuthWorkflow":{}}}, which is three objects joined by two links.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
      text += R"({"postAuthWorkflow":)";
    text += "{}";
    text.append(depth, '}');
    return text;
  };
  bool ok = false;
  const auto deep = WorkflowEntity::Parse(nested(400), ok);
  ASSERT_TRUE(ok);
  int levels = 0;
  // Counts links, not entities: the loop stops at the innermost entity, whose nested pointer is
  // null, so 401 entities give 400. The raw pointers stay valid because `deep` owns the whole
  // chain.
  for (const WorkflowEntity* e = deep.get(); e->GetPostAuthWorkflow();
       e = e->GetPostAuthWorkflow().get())
    ++levels;
  EXPECT_EQ(levels, 400);

  // `ok` is still true from the first read, so the check below also shows that a failed read sets
  // the flag to false.
  EXPECT_EQ(WorkflowEntity::Parse(nested(5000), ok), nullptr);
  EXPECT_FALSE(ok);
}

std::unique_ptr<WorkflowDimensions> Dim(int32_t width, int32_t height) {
  return std::make_unique<WorkflowDimensions>(width, height);
}

TEST(WorkflowEntity, WritesTheDocumentFormatByteForByte) {
  // The third and fourth arguments are the instance id and then the id. The anonymous address is
  // set here only to show that it does not turn up in the output.
  const WorkflowEntity plain("EMBEDDED_BROWSER_WORKFLOW", "1", "wf-instance", "wf-id",
                             "https://signin.example/start", "https://signin.example/anon",
                             "https://signin.example/", false, WorkflowAbortAction::ABORT, nullptr,
                             "", nullptr, nullptr, nullptr, nullptr);
  // Starts with other text to show that a successful write replaces the string and does not append
  // to it.
  std::string text = "left over";
  ASSERT_TRUE(plain.Serialize(text));
  EXPECT_EQ(text,
            "{\n"
            "\t\"chainedWorkflow\" : false,\n"
            "\t\"entryUrl\" : \"https://signin.example/start\",\n"
            "\t\"id\" : \"wf-id\",\n"
            "\t\"initialContent\" : null,\n"
            "\t\"initialDimensions\" : null,\n"
            "\t\"instanceId\" : \"wf-instance\",\n"
            "\t\"interceptUrl\" : \"https://signin.example/\",\n"
            "\t\"onAbort\" : \"ABORT\",\n"
            "\t\"type\" : \"EMBEDDED_BROWSER_WORKFLOW\",\n"
            "\t\"version\" : \"1\"\n"
            "}");

  // Only the id, the chain flag and the abort action are set, so that after the round trip below
  // each inherited value can be told from the entity's own.
  auto inner = std::make_shared<WorkflowEntity>("", "", "", "post", "", "", "", true,
                                                WorkflowAbortAction::CONTINUE, nullptr, "", nullptr,
                                                nullptr, nullptr, nullptr);
  // The dimensions are passed as minimum, maximum, initial, with three different sizes so that a
  // mix-up would show. The empty response type must come out as "token", and the quotes in the
  // content must be escaped.
  const WorkflowEntity full(
      "EMBEDDED_BROWSER_AUTH_WORKFLOW", "2", "n", "i", "https://e/", "", "https://c/", true,
      WorkflowAbortAction::RETRY, std::make_unique<InitialAuth>("client", "openid,profile", ""),
      "<b>\"wait\"</b>", Dim(400, 300), Dim(1600, 1200), Dim(800, 600), inner);
  ASSERT_TRUE(full.Serialize(text));
  // The nested workflow is written as it stands, with its empty texts: completion from the outer
  // document happens on reading, not on writing.
  const std::string expected =
      "{\n"
      "\t\"chainedWorkflow\" : true,\n"
      "\t\"entryUrl\" : \"https://e/\",\n"
      "\t\"id\" : \"i\",\n"
      "\t\"initialAuth\" : \n"
      "\t{\n"
      "\t\t\"clientId\" : \"client\",\n"
      "\t\t\"responseType\" : \"token\",\n"
      "\t\t\"scope\" : \"openid,profile\"\n"
      "\t},\n"
      "\t\"initialContent\" : \"<b>\\\"wait\\\"</b>\",\n"
      "\t\"initialDimensions\" : \n"
      "\t{\n"
      "\t\t\"height\" : 600,\n"
      "\t\t\"width\" : 800\n"
      "\t},\n"
      "\t\"instanceId\" : \"n\",\n"
      "\t\"interceptUrl\" : \"https://c/\",\n"
      "\t\"maxDimensions\" : \n"
      "\t{\n"
      "\t\t\"height\" : 1200,\n"
      "\t\t\"width\" : 1600\n"
      "\t},\n"
      "\t\"minDimensions\" : \n"
      "\t{\n"
      "\t\t\"height\" : 300,\n"
      "\t\t\"width\" : 400\n"
      "\t},\n"
      "\t\"onAbort\" : \"RETRY\",\n"
      "\t\"postAuthWorkflow\" : \n"
      "\t{\n"
      "\t\t\"chainedWorkflow\" : true,\n"
      "\t\t\"entryUrl\" : \"\",\n"
      "\t\t\"id\" : \"post\",\n"
      "\t\t\"initialContent\" : null,\n"
      "\t\t\"initialDimensions\" : null,\n"
      "\t\t\"instanceId\" : \"\",\n"
      "\t\t\"interceptUrl\" : \"\",\n"
      "\t\t\"onAbort\" : \"CONTINUE\",\n"
      "\t\t\"type\" : \"\",\n"
      "\t\t\"version\" : \"\"\n"
      "\t},\n"
      "\t\"type\" : \"EMBEDDED_BROWSER_AUTH_WORKFLOW\",\n"
      "\t\"version\" : \"2\"\n"
      "}";
  EXPECT_EQ(text, expected);

  // Read back, the document is the same entity (the nested one now completed from the
  // outer) and writes the same but for what the nested one inherited.
  bool ok = false;
  const auto reread = WorkflowEntity::Parse(text, ok);
  ASSERT_TRUE(ok);
  // The nested workflow keeps its id and its CONTINUE, because onAbort is always written and so
  // counts as its own. Its empty texts and missing sizes are filled from the outer document.
  EXPECT_EQ(Describe(*reread),
            " type=EMBEDDED_BROWSER_AUTH_WORKFLOW version=2 id=i instanceId=n entryUrl=https://e/ "
            "interceptUrl=https://c/ chained onAbort=2 auth=client/openid,profile/token "
            "content=<b>\"wait\"</b> initial=800x600 min=400x300 max=1600x1200 post{ "
            "type=EMBEDDED_BROWSER_AUTH_WORKFLOW version=2 id=post instanceId=n "
            "interceptUrl=https://c/ chained onAbort=1 initial=800x600 min=400x300 "
            "max=1600x1200 }");
  std::string again;
  ASSERT_TRUE(reread->Serialize(again));
  // A second round trip must change nothing: the nested workflow already holds all it can inherit,
  // so completing it again gives the same entity and, below, the same bytes.
  const auto third = WorkflowEntity::Parse(again, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Describe(*third), Describe(*reread));
  std::string once_more;
  ASSERT_TRUE(third->Serialize(once_more));
  EXPECT_EQ(once_more, again);
}

TEST(WorkflowEntity, WritesAnyUnknownAbortActionAsAbort) {
  // The enum has a fixed underlying type, so 7 is a valid value of it although no enumerator has
  // that number.
  const WorkflowEntity entity("t", "", "", "", "", "", "", false,
                              static_cast<WorkflowAbortAction>(7), nullptr, "", nullptr, nullptr,
                              nullptr, nullptr);
  std::string text;
  ASSERT_TRUE(entity.Serialize(text));
  EXPECT_NE(text.find("\"onAbort\" : \"ABORT\""), std::string::npos) << text;
}

TEST(WorkflowEntity, ChangesEntryAndInitialAuthInPlace) {
  bool ok = false;
  auto entity = WorkflowEntity::Parse(
      R"({"entryUrl":"https://e/","initialAuth":{"clientId":"c","scope":"s"}})", ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(entity->HasInitialAuth());

  struct Case {
    const char* entryUrl;
    const char* clientId;  // null: no initialAuth
    const char* scope;
    bool expected;
  };
  // The first row meets every condition; each later row takes away one thing: the entry URL, the
  // scope, the client id, or the whole initialAuth.
  const Case cases[] = {
      {"https://e/", "c", "s", true},          {"", "c", "s", false},
      {"https://e/", "c", "", false},          {"https://e/", "", "s", false},
      {"https://e/", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    // Both values are set anew for each row, so no row depends on what the one before it left
    // behind.
    entity->SetEntryUrl(c.entryUrl);
    entity->SetInitialAuth(c.clientId ? std::make_unique<InitialAuth>(c.clientId, c.scope, "")
                                      : nullptr);
    EXPECT_EQ(entity->HasInitialAuth(), c.expected)
        << c.entryUrl << " " << (c.clientId ? c.clientId : "none");
  }
  // These checks read the state left by the last row, so that row has to stay last or they must
  // change with it.
  EXPECT_EQ(entity->GetEntryUrl(), "https://e/");
  EXPECT_EQ(entity->GetInitialAuth(), nullptr);
}

}  // namespace
}  // namespace talvo::kvl::internal
