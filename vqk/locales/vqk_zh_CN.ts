<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>FieldEditor</name>
    <message>
        <source>FieldEditor has no attribute</source>
        <translation>FieldEditor 没有属性</translation>
    </message>
    <message>
        <source>Set</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Unset</source>
        <translation>取消设置</translation>
    </message>
</context>
<context>
    <name>FormulaView</name>
    <message>
        <source>Warning</source>
        <translation>警告</translation>
    </message>
</context>
<context>
    <name>LookupPane</name>
    <message>
        <source>Input parameters</source>
        <translation>输入参数</translation>
    </message>
    <message>
        <source>Add parameter</source>
        <translation>添加参数</translation>
    </message>
    <message>
        <source>Delete parameter</source>
        <translation>删除参数</translation>
    </message>
    <message>
        <source>ANN prediction results</source>
        <translation>神经网络预测结果</translation>
    </message>
    <message>
        <source>Predict</source>
        <translation>预测</translation>
    </message>
    <message>
        <source>Jointdist prediction results</source>
        <translation>联合分布预测结果</translation>
    </message>
    <message>
        <source>Predicting...</source>
        <translation>正在预测...</translation>
    </message>
    <message>
        <source>Mean</source>
        <translation>均值</translation>
    </message>
    <message>
        <source>Minimum</source>
        <translation>最小值</translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation>最大值</translation>
    </message>
    <message>
        <source>Standard deviation</source>
        <translation>标准差</translation>
    </message>
    <message>
        <source>Coefficient of variation</source>
        <translation>变异系数</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>All parameters have been added</source>
        <translation>所有参数均已添加</translation>
    </message>
    <message>
        <source>No output parameter is left to predict</source>
        <translation>没有可预测的输出参数</translation>
    </message>
    <message>
        <source>The joint distribution gives no prediction for</source>
        <translation>联合分布无法预测</translation>
    </message>
    <message>
        <source>Probability density function (PDF)</source>
        <translation>概率密度函数 (PDF)</translation>
    </message>
    <message>
        <source>Unconditional PDF</source>
        <translation>无条件 PDF</translation>
    </message>
    <message>
        <source>Conditional PDF</source>
        <translation>条件 PDF</translation>
    </message>
    <message>
        <source>Unconditional</source>
        <translation>无条件</translation>
    </message>
    <message>
        <source>Conditional</source>
        <translation>条件</translation>
    </message>
    <message>
        <source>lb</source>
        <translation>下限</translation>
    </message>
    <message>
        <source>ub</source>
        <translation>上限</translation>
    </message>
    <message>
        <source>median</source>
        <translation>中位数</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>Out of date: predicted from other inputs than the current ones</source>
        <translation>已过期：由与当前不同的输入预测</translation>
    </message>
    <message>
        <source>Extrapolated: {0} = {1} lies outside its database range {2} to {3}</source>
        <translation>外推：{0} = {1} 超出其数据库范围 {2} 至 {3}</translation>
    </message>
    <message>
        <source>Every parameter that an ANN equation gives is an input: nothing is left to predict</source>
        <translation>神经网络方程给出的参数均已作为输入：没有可预测的参数</translation>
    </message>
    <message>
        <source>No ANN equation can be computed from the given inputs. Each one needs all of these:</source>
        <translation>无法由给定输入计算任何神经网络方程。每个方程需要以下全部输入：</translation>
    </message>
</context>
<context>
    <name>PageFrame</name>
    <message>
        <source>Velquist</source>
        <translation>Velquist</translation>
    </message>
    <message>
        <source>Close all windows?</source>
        <translation>关闭所有窗口？</translation>
    </message>
</context>
<context>
    <name>PageStack</name>
    <message>
        <source>Figure</source>
        <translation>图</translation>
    </message>
</context>
<context>
    <name>StiffPane</name>
    <message>
        <source>Input parameters</source>
        <translation>输入参数</translation>
    </message>
    <message>
        <source>Soil type</source>
        <translation>土类</translation>
    </message>
    <message>
        <source>HSS model parameters</source>
        <translation>HSS 模型参数</translation>
    </message>
    <message>
        <source>Mean</source>
        <translation>均值</translation>
    </message>
    <message>
        <source>Minimum</source>
        <translation>最小值</translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation>最大值</translation>
    </message>
    <message>
        <source>Standard deviation</source>
        <translation>标准差</translation>
    </message>
    <message>
        <source>Coefficient of variation</source>
        <translation>变异系数</translation>
    </message>
    <message>
        <source>Accepted range: {0} to {1}</source>
        <translation>可接受范围：{0} 至 {1}</translation>
    </message>
    <message>
        <source>Not computed: the formula of this soil type needs inputs that are switched off</source>
        <translation>未计算：该土类的公式需要未启用的输入</translation>
    </message>
    <message>
        <source>Needs:</source>
        <translation>需要：</translation>
    </message>
    <message>
        <source>Not computed: no formula of this soil type gives this parameter</source>
        <translation>未计算：该土类没有给出此参数的公式</translation>
    </message>
</context>
<context>
    <name>VQKMainWindow</name>
    <message>
        <source>Velquist</source>
        <translation>Velquist</translation>
    </message>
    <message>
        <source>Query</source>
        <translation>查询</translation>
    </message>
    <message>
        <source>HSS</source>
        <translation>HSS</translation>
    </message>
    <message>
        <source>Console</source>
        <translation>控制台</translation>
    </message>
    <message>
        <source>Quit Velquist?</source>
        <translation>退出 Velquist？</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>退出(&amp;Q)</translation>
    </message>
</context>
</TS>
