/*
 * Keeps the starter prompts as compile-time text and turns them into template files on request.
 * The table holds string views over literals; builtin_templates copies its rows into owning
 * records, and builtin_workspace_templates hands those records to write_template_file one after
 * another. The table is constant, so these functions share no state that needs a lock. The
 * commands folder must exist before the writing function is called, and its being empty is the
 * sole sign that the templates are still to be written.
 */
#include "workspace/builtin_templates.h"

#include <fmt/format.h>

#include <system_error>

#include "sorvanti/clock.h"
#include "workspace/fsops.h"

namespace sorvanti::workspace {

namespace fs = std::filesystem;

namespace {

// Fields are filled by position: id, title, description, prompt. All four are string views, so two
// swapped texts would still compile. Adjacent literals are joined with nothing between them, so
// the numbered points of a prompt run on in one line; a line break appears just where \n is
// written, as in tmpl_interview_method. The texts are plain narrow literals, so the compiler must
// read and encode them as UTF-8 for the Chinese rows to come out as UTF-8. Bracketed parts such as
// [日期] are copied as they stand.
constexpr BuiltinTemplate kTable[] = {
    {"tmpl_interact_with_files", "Learn to interact with files", "Safe, practical file workflows",
     "Show me how to interact with files in this workspace. Include safe examples for reading, "
     "summarizing, and editing."},
    {"tmpl_learn_skills", "Learn about skills", "How skills work and how to create your own",
     "Explain what skills are, how to use them, and how to create a new skill for this workspace."},
    {"tmpl_interview_method", "STAR Interview", "STAR Interview Method",
     "你现在是一名资深面试官。请先仔细阅读我提供的简历，分析候选人的教育背景、工作经历、项目经验和核心技能，"
     "并将分析结果整理保存为 \"summary.md\"。\n"
     "\n"
     "接下来，请按照 STAR 法则（Situation 情境、Task 任务、Action 行动、Result 结果）设计面试问题："
     "1)围绕简历中的关键经历设计多组问题，每组问题说明它要考察的能力或特质；"
     "2)列出候选人可能给出的回答；"
     "3)给出判断回答优劣的评估标准。\n"
     "\n"
     "然后，请针对岗位所需的专业技能设计技能测试题，并把正确答案直接写在每道题的下方。\n"
     "\n"
     "所有面试材料请放在一个单独的文件夹中，按内容分文件保存，方便面试时查阅。\n"
     "\n"
     "准备完成后，请问我：现在是否开始面试？"},
    {"tmpl_meeting_minutes", "会议纪要生成", "根据会议录音或记录生成专业会议纪要",
     "请根据我提供的会议录音或会议记录，生成一份专业的会议纪要："
     "1)提炼会议的关键决策和行动项；"
     "2)整理参会人员和会议时间；"
     "3)按标准格式输出，包括会议主题、时间地点、参会人员、讨论要点、会议决议、待办事项、负责人和截止日期。"
     "请将结果保存为 meeting_minutes_[日期].md。"},
    {"tmpl_weekly_report", "周报自动生成", "根据工作记录生成结构化周报",
     "请根据我本周的工作记录生成一份结构化周报："
     "1)本周完成的工作；"
     "2)遇到的问题及解决方案；"
     "3)下周工作计划；"
     "4)需要的支持与协调。"
     "要求结构清晰，尽量用数据量化成果。请将结果保存为 weekly_report_[日期].md。"},
    {"tmpl_email_draft", "专业邮件起草", "快速生成各类商务邮件",
     "请帮我起草一封专业的商务邮件。请先询问我：邮件类型（申请、通知、邀请、跟进等）、收件人是谁、"
     "这封邮件的核心诉求是什么。然后生成完整的邮件："
     "1)邮件主题；"
     "2)开头问候；"
     "3)正文内容；"
     "4)结尾与签名。"},
    {"tmpl_project_proposal", "项目立项方案", "撰写完整的项目提案文档",
     "请帮我撰写一份完整的项目立项方案："
     "1)项目背景与目标；"
     "2)可行性分析（技术、资源、时间）；"
     "3)实施计划与里程碑；"
     "4)风险评估与应对措施；"
     "5)预期成果与收益。"
     "请将结果保存为 project_proposal.md。"},
    {"tmpl_code_review", "代码审查报告", "系统化的代码质量评估",
     "请对当前代码进行系统化审查："
     "1)代码规范与风格；"
     "2)性能问题；"
     "3)安全隐患与边界条件；"
     "4)可读性与可维护性；"
     "5)测试覆盖情况。"
     "请生成 code_review_[模块名].md，列出问题清单、优先级和改进建议。"},
    {"tmpl_data_analysis", "数据分析报告", "从数据中提取洞察和建议",
     "请分析我提供的数据文件："
     "1)清洗数据并说明处理方法；"
     "2)计算关键指标（均值、趋势、异常值）；"
     "3)生成可视化图表；"
     "4)提炼业务洞察并给出建议。"
     "请将结果保存为 data_analysis_report.md。"},
    {"tmpl_api_documentation", "API 文档生成", "从代码自动生成 API 文档",
     "请扫描代码中的接口定义，生成完整的 API 文档："
     "1)接口路径与 HTTP 方法；"
     "2)请求参数说明；"
     "3)响应格式与状态码；"
     "4)错误处理说明；"
     "5)调用示例。"
     "请参照 OpenAPI 风格，将文档保存为 API.md。"},
    {"tmpl_bug_report", "Bug 报告生成", "标准化的问题追踪报告",
     "请根据我描述的问题生成一份标准化的 Bug 报告："
     "1)问题标题与严重程度；"
     "2)复现步骤；"
     "3)预期行为与实际行为；"
     "4)相关日志与截图；"
     "5)可能的原因分析；"
     "6)修复建议。"
     "请将结果保存为 bug_report_[编号].md。"},
    {"tmpl_presentation_outline", "演讲稿大纲", "结构化的演讲内容规划",
     "请帮我规划一次演讲。请先询问我演讲主题、听众和时长，然后生成演讲大纲："
     "1)开场引入；"
     "2)3 到 5 个核心论点，每个论点配上论据和案例；"
     "3)互动环节设计；"
     "4)总结与行动号召。"
     "请将结果保存为 presentation_outline.md。"},
    {"tmpl_knowledge_base", "知识库文档", "团队知识沉淀和文档化",
     "请把我提供的资料整理成一篇团队知识库文档："
     "1)概念说明；"
     "2)操作步骤与最佳实践；"
     "3)常见问题解答；"
     "4)相关资源链接；"
     "5)更新记录。"
     "请将结果保存为 wiki_[主题].md。"},
    {"tmpl_onboarding_doc", "新人入职文档", "帮助新成员快速上手的指南",
     "请为团队新成员编写一份入职指南："
     "1)团队与组织架构介绍；"
     "2)开发环境搭建；"
     "3)项目结构说明；"
     "4)工作规范（Git 流程、代码审查、部署）；"
     "5)常用工具；"
     "6)第一周任务安排。"
     "请将结果保存为 onboarding_guide.md。"},
    {"tmpl_release_notes", "版本发布说明", "生成用户友好的更新日志",
     "请根据 git 提交记录或我提供的变更清单生成版本发布说明："
     "1)新功能（按重要性排序）；"
     "2)功能改进；"
     "3)问题修复；"
     "4)不兼容变更；"
     "5)升级指南。"
     "请使用通俗易懂的语言，保存为 RELEASE_NOTES_v[版本号].md。"},
    {"tmpl_competitor_analysis", "竞品分析报告", "系统化的市场和产品对比",
     "请针对我指定的竞品做一份分析报告："
     "1)产品定位与目标用户；"
     "2)核心功能对比；"
     "3)优势与劣势；"
     "4)定价策略；"
     "5)用户评价；"
     "6)我们的差异化机会。"
     "请用对比表格呈现，保存为 competitor_analysis.md。"},
    {"tmpl_user_story", "用户故事编写", "敏捷开发的需求描述",
     "请根据需求编写用户故事，格式为“作为[角色]，我希望[功能]，以便[价值]”："
     "1)验收标准（Given-When-Then）；"
     "2)优先级与工作量估算；"
     "3)UI/UX 要求；"
     "4)技术依赖；"
     "5)测试场景。"
     "请将结果保存为 user_stories.md。"},
    {"tmpl_meeting_agenda", "会议议程规划", "高效会议的结构化议程",
     "请帮我规划一次高效的会议议程："
     "1)会议目标与预期产出；"
     "2)议程项，每项注明时长、负责人和要点；"
     "3)参会人员及其角色；"
     "4)会前准备事项；"
     "5)会议规则。"
     "请将结果保存为 meeting_agenda_[主题].md。"},
    {"tmpl_performance_review", "绩效评估文档", "客观公正的员工评估",
     "请根据我提供的工作记录撰写一份客观公正的绩效评估："
     "1)评估周期与岗位职责；"
     "2)可量化的工作成果；"
     "3)能力素质评估；"
     "4)优势与待改进之处；"
     "5)下一阶段的发展计划。"
     "请将结果保存为 performance_review_[姓名].md。"},
    {"tmpl_sop_document", "标准操作流程", "SOP 文档编写",
     "请为我描述的流程编写一份标准操作流程（SOP）文档："
     "1)目的与适用范围；"
     "2)角色与职责；"
     "3)详细操作步骤（配流程图示）；"
     "4)检查点与质量标准；"
     "5)异常情况处理；"
     "6)相关表单与工具。"
     "请将结果保存为 SOP_[流程名].md。"},
    {"tmpl_expense_report", "费用报销整理", "快速整理报销单据和明细",
     "请读取我提供的发票和收据，整理报销材料："
     "1)按类别分类（差旅、餐饮、办公用品等）；"
     "2)计算合计金额与税额；"
     "3)生成报销明细表；"
     "4)检查是否符合报销政策；"
     "5)撰写报销说明。"
     "请将结果保存为 expense_report_[月份].md。"},
    {"tmpl_task_breakdown", "任务拆解与排期", "大型任务的细化和时间规划",
     "请把我描述的大型任务拆解并排期："
     "1)拆成相互独立的子任务，写明输入、输出和验收标准；"
     "2)梳理依赖关系与优先级；"
     "3)估算工时并排出时间表；"
     "4)识别风险并准备备选方案。"
     "请附上类甘特图的时间线，保存为 task_breakdown.md。"},
    {"tmpl_contract_review", "合同要点提取", "快速理解合同关键条款",
     "请阅读我提供的合同并提取要点："
     "1)合同双方与签署日期；"
     "2)各方权利与义务；"
     "3)金额、付款方式与期限；"
     "4)违约责任与争议解决；"
     "5)特殊条款；"
     "6)潜在风险提示。"
     "请用通俗的语言整理，保存为 contract_summary.md。"},
    {"tmpl_training_material", "培训材料准备", "内部培训课程内容生成",
     "请帮我准备一次内部培训。请先询问我培训主题和对象，然后生成："
     "1)课程大纲与时间分配；"
     "2)演示文稿框架；"
     "3)练习与案例；"
     "4)测试题及答案；"
     "5)参考资料。"
     "请将结果保存为 training_[主题].md。"},
    {"tmpl_customer_faq", "客户FAQ整理", "常见问题的结构化整理",
     "请根据客服记录整理客户常见问题："
     "1)按类别归类（产品使用、账户、支付、技术问题）；"
     "2)为每个问题撰写标准答案；"
     "3)附上相关链接与截图；"
     "4)注明更新日期。"
     "请将结果保存为 customer_faq.md。"},
    {"tmpl_market_research", "市场调研报告", "行业趋势和市场机会分析",
     "请针对我指定的行业撰写市场调研报告："
     "1)市场规模与增长趋势；"
     "2)用户画像与痛点；"
     "3)竞争格局；"
     "4)技术发展趋势；"
     "5)市场机会与建议。"
     "请注明数据来源，保存为 market_research.md。"},
    {"tmpl_incident_report", "事故复盘报告", "系统故障的根因分析",
     "请根据我提供的材料为这次系统故障撰写复盘报告（Postmortem）："
     "1)事故时间线；"
     "2)影响范围；"
     "3)根因分析（5-Why 方法）；"
     "4)已采取的措施；"
     "5)预防改进措施。"
     "请将结果保存为 incident_report_[日期].md。"},
    {"tmpl_product_roadmap", "产品路线图", "规划产品发展方向",
     "请帮我规划产品路线图："
     "1)1-3 个月、3-6 个月、6-12 个月的目标；"
     "2)各阶段的核心功能；"
     "3)所需资源与团队；"
     "4)成功指标与验收标准；"
     "5)依赖与风险。"
     "请附上时间线视图，保存为 product_roadmap.md。"},
    {"tmpl_resume_polish", "简历优化", "提升简历质量和匹配度",
     "请根据目标岗位优化我的简历："
     "1)提取目标岗位的关键词；"
     "2)用 STAR 法则改写工作经历；"
     "3)优化项目描述；"
     "4)调整排版格式；"
     "5)检查语法与措辞。"
     "请将结果保存为 resume_optimized.md。"},
    {"tmpl_risk_assessment", "风险评估矩阵", "项目风险的系统化管理",
     "请为当前项目做一份风险评估："
     "1)风险清单（技术、资源、市场、合规）；"
     "2)评估每项风险的发生概率与影响程度（高、中、低）；"
     "3)绘制风险矩阵；"
     "4)制定应对策略（规避、转移、减轻、接受）；"
     "5)设定监控指标与触发条件。"
     "请将结果保存为 risk_assessment.md。"},
    {"tmpl_ux_research", "用户研究报告", "用户访谈和可用性测试分析",
     "请根据用户访谈和可用性测试记录撰写用户研究报告："
     "1)研究方法与参与者；"
     "2)关键发现；"
     "3)用户旅程地图；"
     "4)设计改进建议；"
     "5)待验证的假设。"
     "请引用用户原话，保存为 ux_research_report.md。"},
    {"tmpl_business_case", "商业论证报告", "投资决策的量化分析",
     "请为这项投资决策撰写商业论证报告："
     "1)投资内容与预算；"
     "2)成本收益分析（ROI、回收期）；"
     "3)备选方案对比；"
     "4)财务模型与敏感性分析；"
     "5)实施计划；"
     "6)结论与建议。"
     "请将结果保存为 business_case.md。"},
    {"tmpl_technical_spec", "技术设计文档", "详细的系统设计说明",
     "请为我描述的模块编写技术设计文档："
     "1)背景与目标；"
     "2)系统架构（组件、接口、数据流）；"
     "3)核心算法与数据结构；"
     "4)技术选型；"
     "5)性能与安全考虑；"
     "6)部署方案；"
     "7)测试策略。"
     "请将结果保存为 technical_spec_[模块].md。"},
    {"tmpl_sales_proposal", "销售方案书", "赢得客户的提案文档",
     "请为目标客户撰写一份销售方案书："
     "1)客户痛点与解决方案；"
     "2)产品价值；"
     "3)实施计划与时间表；"
     "4)报价与付款方式；"
     "5)成功案例与客户评价；"
     "6)服务保障与支持。"
     "请将结果保存为 sales_proposal_[客户名].md。"},
    {"tmpl_refactor_plan", "代码重构计划", "系统化的代码改进方案",
     "请分析当前代码并制定重构计划："
     "1)现存问题（技术债务、性能瓶颈、可维护性）；"
     "2)重构目标与范围；"
     "3)分阶段实施计划；"
     "4)风险与回滚方案；"
     "5)测试策略；"
     "6)工作量估算。"
     "请将结果保存为 refactor_plan.md。"},
    {"tmpl_quarterly_okr", "季度 OKR 规划", "目标与关键成果设定",
     "请帮我制定本季度的 OKR："
     "1)3 到 5 个目标（Objective）；"
     "2)每个目标的关键结果（Key Results）；"
     "3)与公司战略的对齐说明；"
     "4)跟踪方式与检查点；"
     "5)所需资源。"
     "请将结果保存为 okr_q[季度].md。"},
    {"tmpl_change_log", "变更日志管理", "追踪和记录系统变更",
     "请根据 git 历史整理变更日志："
     "1)按版本列出变更，并分为新功能、问题修复、性能优化和安全更新；"
     "2)使用语义化版本号；"
     "3)注明日期与贡献者；"
     "4)标出不兼容变更。"
     "请遵循 Keep a Changelog 规范，保存为 CHANGELOG.md。"},
};

}  // namespace

// The span points straight at kTable and takes its length from the array type. The table and its
// literals have static storage, so a caller may keep the span, or a view taken from a row, for the
// rest of the program.
std::span<const BuiltinTemplate> builtin_template_table() { return kTable; }

// Builds a new vector on each call, so the caller owns the result and can change or move it
// without touching the table. Two calls give the same texts but may give different times.
std::vector<WorkspaceTemplate> builtin_templates() {
  std::vector<WorkspaceTemplate> out;
  // The size comes from the array itself, so a new row is counted without an edit here, and the
  // vector does not reallocate while it is filled.
  out.reserve(std::size(kTable));
  for (const auto& row : kTable) {
    // The braces fill WorkspaceTemplate by position as well, so this order has to follow that
    // type's declaration. The clock is read again for each row: neighbouring rows can get equal
    // times or times some milliseconds apart, so use the position in the vector, not the time, to
    // recover the table order.
    out.push_back({std::string(row.id), std::string(row.title), std::string(row.description),
                   std::string(row.prompt), sv::now_millis()});
  }
  return out;
}

// Success covers two outcomes: the templates were written, or the folder already had content. A
// folder with one note of the user's own gives success and no new file, while an empty one gets
// all 37. A template the user deletes therefore stays gone while other entries remain, but
// emptying the folder brings the whole set back at the next call.
sv::Status builtin_workspace_templates(const fs::path& commands_dir) {
  std::error_code ec;
  // With an error_code the constructor reports a failure through ec instead of throwing. A missing
  // folder is such a failure, not an empty folder, which is why create_workspace_files makes the
  // folder first.
  fs::directory_iterator it(commands_dir, ec);
  // This test has to come before the emptiness test: after a failed open the iterator equals the
  // end iterator, so an unreadable folder would pass for an empty one.
  if (ec) return sv::err(fmt::format("Failed to read {}: {}", commands_dir.string(), os_error_text(ec)));
  // A default-built iterator stands for the end, so one comparison tells whether there is a first
  // entry. directory_iterator leaves out the . and .. entries, so they do not make an empty folder
  // look used.
  if (it != fs::directory_iterator()) return {};
  // The loop keeps the returned vector alive until it ends, so the reference stays valid. The
  // folder scan is already at its end here, so no file is added to a directory still being walked.
  for (const auto& tmpl : builtin_templates()) {
    SV_TRY(write_template_file(commands_dir, tmpl));
  }
  return {};
}

}  // namespace sorvanti::workspace
